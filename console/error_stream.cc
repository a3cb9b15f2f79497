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

int say_held(const char* bytes, std::size_t length) {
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

bool release_held() {
  if (held_length == 0) return false;
  const std::size_t length = held_length;
  held_length = 0;
  last_written_ns = monotonic_ns();
  (void)write_all(held, length);
  return true;
}

int say(const char* format, ...) {
  char small[1024];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  if (length < 0) return -1;
  if (static_cast<std::size_t>(length) < sizeof small) return say_bytes(small, static_cast<std::size_t>(length));
  // Paths make a few texts longer than the buffer.
  auto* large = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  if (large == nullptr) return say_bytes(small, sizeof small - 1);
  va_start(arguments, format);
  std::vsnprintf(large, static_cast<std::size_t>(length) + 1, format, arguments);
  va_end(arguments);
  int written = say_bytes(large, static_cast<std::size_t>(length));
  std::free(large);
  return written;
}

bool output_lost() { return reader_gone; }

}  // namespace telo
