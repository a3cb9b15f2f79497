#pragma once

// Standard error, where the installer says everything. A slow reader (a
// non-blocking descriptor answering EAGAIN) is waited for and interrupted
// writes are retried; a write that fails otherwise (a full disk under
// `2>log`) loses only that text. Only a reader that is gone (EPIPE) counts as
// lost output, which the next prompt answers with Cancel.

#include <cstddef>

namespace telo {

// Formats as printf does and writes the text whole; the number of bytes
// written, or -1 when the text could not be written.
[[gnu::format(printf, 1, 2)]] int say(const char* format, ...);

// Writes `length` bytes as say does, after any held output.
int say_bytes(const char* bytes, std::size_t length);

// Output that may wait, such as a progress line redrawn for every file: the
// bytes are the same and come in the same order, in fewer writes. Held bytes
// go out with the first call 40 ms after the last write, before any said
// text, when the buffer fills, or on release_held. Both return the length
// held, or what say_bytes returns when the text is written at once.
[[gnu::format(printf, 1, 2)]] int hold(const char* format, ...);
int hold_bytes(const char* bytes, std::size_t length);

// Writes the held output.
void release_held();

// True once standard error's reader is gone.
bool output_lost();

}  // namespace telo
