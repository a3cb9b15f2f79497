#include "console/error_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace telo {

namespace {

bool reader_gone = false;

// Held output: written by the one thread that says things (the writer's),
// never by another.
constexpr std::size_t kHeldCapacity = 64 * 1024;
constexpr long kHoldAtMostNs = 40'000'000;  // 25 redraws a second
char held[kHeldCapacity];
std::size_t held_length = 0;
long long last_written_ns = -kHoldAtMostNs;

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Waits until standard error takes more; false when it never will.
bool wait_until_writable() {
  pollfd entry{STDERR_FILENO, POLLOUT, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return (entry.revents & POLLNVAL) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Writes the text whole, waiting for a slow reader.
int write_all(const char* bytes, std::size_t length) {
  if (reader_gone) return -1;
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(STDERR_FILENO, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable()) continue;
    if (n < 0 && errno == EPIPE) reader_gone = true;
    return -1;  // the rest of this text is lost; the installation goes on
  }
  return static_cast<int>(done);
}

}  // namespace

int say_bytes(const char* bytes, std::size_t length) {
  release_held();
  last_written_ns = monotonic_ns();
  return write_all(bytes, length);
}

int hold_bytes(const char* bytes, std::size_t length) {
  const long long now = monotonic_ns();
  if (held_length + length > kHeldCapacity) release_held();
  if (length > kHeldCapacity || (held_length == 0 && now - last_written_ns >= kHoldAtMostNs)) {
    last_written_ns = now;
    return write_all(bytes, length);
  }
  std::memcpy(held + held_length, bytes, length);
  held_length += length;
  if (now - last_written_ns >= kHoldAtMostNs) release_held();
  return static_cast<int>(length);
}

void release_held() {
  if (held_length == 0) return;
  const std::size_t length = held_length;
  held_length = 0;
  last_written_ns = monotonic_ns();
  (void)write_all(held, length);
}

namespace {

// Formats as printf does and hands the text to `write`; a text longer than
// the stack buffer (a few paths make one) gets a buffer of its size.
int format_then(int (*write)(const char*, std::size_t), const char* format, va_list arguments) {
  char small[1024];
  va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(small, sizeof small, format, arguments);
  int written = -1;
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
    written = write(small, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    auto* large = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (large == nullptr) {
      written = write(small, sizeof small - 1);
    } else {
      std::vsnprintf(large, static_cast<std::size_t>(length) + 1, format, again);
      written = write(large, static_cast<std::size_t>(length));
      std::free(large);
    }
  }
  va_end(again);
  return written;
}

}  // namespace

int say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int written = format_then(say_bytes, format, arguments);
  va_end(arguments);
  return written;
}

int hold(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int written = format_then(hold_bytes, format, arguments);
  va_end(arguments);
  return written;
}

bool output_lost() { return reader_gone; }

}  // namespace telo
