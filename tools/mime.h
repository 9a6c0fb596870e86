// Kept for sendmail.cpp, which still includes this name; it needs nothing
// from it. The content type guess is in media_type.h.
#pragma once
