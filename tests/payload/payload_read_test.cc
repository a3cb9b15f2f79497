// Reading through a buffer gives the bytes and counts that reading the file
// call by call gives, wherever the reads fall: inside the buffered stretch,
// across its end, larger than it, and at the end of the file.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "payload/record_reader.h"
#include "tests/support/scoped_temp_dir.h"

namespace telo {
namespace {

struct Read {
  std::uint64_t at;  // kHere: where the last read ended
  std::uint32_t length;
};
constexpr std::uint64_t kHere = ~std::uint64_t{0};

TEST(PayloadRead, ThroughABufferAsCallByCall) {
  testing::ScopedTempDir temp;
  const std::string path = temp / "payload";
  const std::uint32_t size = 3 * kReadBufferSize + 123;
  std::string bytes(size, '\0');
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
  testing::write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const Read reads[] = {
      {0, 4},     {kHere, 60},  {kHere, 200},                   // headers and small files in one stretch
      {kReadBufferSize - 10, 30},                               // across the stretch's end
      {kHere, kReadBufferSize},                                 // as large as the buffer: read directly
      {100, 50},                                                // back before the stretch
      {kReadBufferSize + 5, 2 * kReadBufferSize + 500},         // runs past the end of the file
      {size - 3, 3},  {kHere, 10},  {size + 50, 4},              // at and past the end
  };
  auto buffer = std::make_unique<ReadBuffer>();
  PayloadSource plain{fd, 0};
  PayloadSource buffered{fd, 0, buffer.get()};
  for (const Read& read : reads) {
    SCOPED_TRACE(std::to_string(read.at) + " " + std::to_string(read.length));
    if (read.at != kHere) plain.offset = buffered.offset = read.at;
    std::vector<std::uint8_t> want(read.length), got(read.length);
    const std::uint32_t want_count = payload_read(&plain, want.data(), read.length);
    const std::uint32_t got_count = payload_read(&buffered, got.data(), read.length);
    EXPECT_EQ(got_count, want_count);
    EXPECT_EQ(buffered.offset, plain.offset);
    EXPECT_EQ(std::string(got.begin(), got.begin() + got_count), std::string(want.begin(), want.begin() + want_count));
    if (read.at != kHere && read.at < size) {
      EXPECT_EQ(std::string(got.begin(), got.begin() + got_count), bytes.substr(read.at, got_count));
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace telo
