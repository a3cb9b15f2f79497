// A file being installed is no one else's until it is whole: another user
// who watches the folder for the installer's temporaries and reads every
// one it finds never reads a byte of a file the record keeps private. And
// what a killed run left of its temporaries goes with the next run.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "installer/extraction.h"
#include "installer/file_output.h"
#include "tests/support/payload_builder.h"
#include "tests/support/scoped_temp_dir.h"

namespace telo {
namespace {

using testing::ScopedTempDir;
using testing::TestFile;

constexpr unsigned kReader = 4242;  // alice of the sandbox: an ordinary user

struct Seen {
  std::uint64_t names = 0;   // temporaries found
  std::uint64_t opened = 0;  // of those, opened for reading
  std::uint64_t bytes = 0;   // read from them
};

// Reads every temporary it finds in `folder` (which may not exist yet)
// until `stop` ends, then writes what it saw to `report`.
[[noreturn]] void watch_as_reader(const std::string& folder, int stop, int report) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::setresgid(kReader, kReader, kReader) != 0 || ::setresuid(kReader, kReader, kReader) != 0) ::_exit(2);
  Seen seen;
  for (;;) {
    pollfd ended{stop, POLLIN, 0};
    if (::poll(&ended, 1, 0) != 0) break;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) continue;
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.' || std::strstr(entry->d_name, ".telo-") == nullptr) continue;
      ++seen.names;
      const int fd = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      ++seen.opened;
      char buffer[1 << 16];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) seen.bytes += static_cast<std::uint64_t>(n);
      ::close(fd);
    }
    ::closedir(listing);
  }
  ::_exit(::write(report, &seen, sizeof seen) == sizeof seen ? 0 : 3);
}

TEST(PrivateTemporary, AnotherUserNeverReadsAFileBeingInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ScopedTempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const mode_t old_mask = ::umask(022);
  output_without_tmpfile = true;  // temporaries with names the reader can find

  // Large files that decode slowly: each is a while in flight.
  std::vector<TestFile> records;
  for (int k = 0; k < 4; ++k)
    records.push_back({.path = "data/key" + std::to_string(k), .contents = "", .method = METHOD_COMPRESSED, .mtime = 1700000000,
                       .mode = 0100600, .zeros = 2 << 20});
  const std::vector<std::uint8_t> bytes = testing::build_payload(records).bytes();
  testing::write_file(dir / "payload", std::string(bytes.begin(), bytes.end()));
  const int source = ::open((dir / "payload").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);

  int stop[2], report[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(stop[1]);
    watch_as_reader(dir / "root/data", stop[0], report[1]);
  }
  ::close(stop[0]);
  ::close(report[1]);

  ExtractEvent event;
  {
    Extraction extraction;
    EXPECT_TRUE(extraction_start(&extraction, PayloadSource{source, kPayloadHeaderSize},
                                 static_cast<std::uint32_t>(records.size()), (dir / "root").c_str()));
    do event = extraction_next(&extraction);
    while (event.kind != ExtractEventKind::kFault && event.kind != ExtractEventKind::kFinished);
  }
  ::close(stop[1]);  // the reader stops at its next look
  Seen seen;
  const bool reported = ::read(report[0], &seen, sizeof seen) == sizeof seen;
  int status = 0;
  ::waitpid(reader, &status, 0);
  ::close(report[0]);
  ::close(source);
  output_without_tmpfile = false;
  ::umask(old_mask);

  EXPECT_EQ(event.kind, ExtractEventKind::kFinished);
  ASSERT_TRUE(reported) << "the reader ended with status " << status;
  EXPECT_EQ(seen.opened, 0u) << "of " << seen.names << " temporaries seen";
  EXPECT_EQ(seen.bytes, 0u);
  RecordProperty("temporaries_seen", std::to_string(seen.names));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "root/data/key3").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 2 << 20);
}

// A rerun writing through named temporaries removes what a killed run left
// for the files it writes, into a folder of its own that exists already.
TEST(PrivateTemporary, ARerunRemovesTheTemporariesAKilledRunLeft) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir / "root/data");
  const std::string killed = dir / ("root/data/" + temporary_name("key", 0x0123456789ab));
  const std::string other = dir / ("root/data/" + temporary_name("other", 0x0123456789ab));
  testing::write_file(killed, "half");
  testing::write_file(other, "half");
  output_without_tmpfile = true;
  forget_swept_folders();
  const std::vector<TestFile> records = {{.path = "data/key", .contents = "whole"}};
  const std::vector<std::uint8_t> bytes = testing::build_payload(records).bytes();
  testing::write_file(dir / "payload", std::string(bytes.begin(), bytes.end()));
  const int source = ::open((dir / "payload").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  ExtractEvent event;
  {
    Extraction extraction;
    EXPECT_TRUE(extraction_start(&extraction, PayloadSource{source, kPayloadHeaderSize}, 1, (dir / "root").c_str()));
    do event = extraction_next(&extraction);
    while (event.kind != ExtractEventKind::kFault && event.kind != ExtractEventKind::kFinished);
  }
  ::close(source);
  output_without_tmpfile = false;
  EXPECT_EQ(event.kind, ExtractEventKind::kFinished);
  EXPECT_EQ(testing::read_file(dir / "root/data/key"), "whole");
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_TRUE(std::filesystem::exists(other)) << "a file this run does not write";
}

}  // namespace
}  // namespace telo
