// Clearing the vector registers after a secret has passed through them.
#pragma once

namespace kivosmtp::detail {

// Sets every vector register to zero. The C library's string functions
// (strlen, memcpy) and OpenSSL's ciphers leave the last bytes they moved in
// the vector registers; the next lazily bound call anywhere in the process
// (libc's own calls of malloc are bound lazily) runs the dynamic linker's
// trampoline, which saves those registers on the stack, where a copy of a
// password would outlive every wipe of its buffers. Called right after a
// secret was copied, encoded or written, before anything else is called.
void ScrubVectorRegisters() noexcept;

}  // namespace kivosmtp::detail
