// Text growth and whole-buffer base64: the two services the mail library
// takes from the appliance's core library (libkivocore.so.6).
#ifndef KIVOCORE_H
#define KIVOCORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Appends `append` to the heap text *text. A text starts as a NULL pointer
// with *size 0 and is released with free(). The size slot belongs to this
// service: it holds the text's length, so an append never rescans the text,
// and the block grows to powers of two, so n appends cost O(total length).
// Returns the number of bytes appended, or -1 when the arguments are bad,
// memory runs out or the text would outgrow a signed 32-bit length; on
// failure the text is left as it was.
int32_t KORELIBStrCat(char **text, int32_t *size, const char *append);

// Standard base64 (RFC 4648 section 4, "=" padding, no line breaks) of
// `length` bytes into `destination`, NUL-terminated. flags must be 0.
// Returns non-zero on success, 0 when the arguments are bad or
// destinationSize cannot hold the text and its NUL.
int32_t KORELIBBase64SzEncodeFull(const void *source, int32_t length, char *destination,
                                  int64_t destinationSize, int32_t flags);

#ifdef __cplusplus
}
#endif

#endif
