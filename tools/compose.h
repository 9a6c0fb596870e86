// Kept for sendmail.cpp, which still includes this name for DisplayPhrase;
// new code includes phrase.h.
#pragma once

#include "phrase.h"
