#include "installer/file_output.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_temp_dir.h"

namespace telo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int open_dir(const std::string& path) { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Both ways of writing: through a nameless file, and through a named
// temporary one (file systems without O_TMPFILE).
class OutputFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    output_without_tmpfile = GetParam();
    forget_swept_folders();
  }
  void TearDown() override { output_without_tmpfile = false; }
  ScopedTempDir dir;
};

INSTANTIATE_TEST_SUITE_P(BothWays, OutputFileTest, ::testing::Values(false, true));

TEST_P(OutputFileTest, ANewFileAppearsOnlyWhenCommittedWithTheUmaskApplied) {
  const mode_t old_mask = ::umask(027);
  OutputFile file;
  const bool opened = open_output_file(open_dir(dir.path), "new", &file);
  ::umask(old_mask);
  ASSERT_TRUE(opened);
  const std::string contents(300000, 'q');
  ASSERT_TRUE(write_output_file(&file, bytes_of(contents)));
  EXPECT_FALSE(fs::exists(dir / "new"));
  ASSERT_TRUE(commit_output_file(&file, true));
  EXPECT_EQ(read_file(dir / "new"), contents);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"new"});
  struct stat info {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A new file takes its name in one step; what someone put at the name after
// the look is replaced, as the rename of a replacing file does, and a
// borrowed directory stays open. A name known to be free is not looked at.
TEST_P(OutputFileTest, WhatTakesAFreeNameMeanwhileIsReplacedAtCommit) {
  for (const TargetState target : {TargetState::kUnknown, TargetState::kFree}) {
    ScopedTempDir here;
    const int parent = open_dir(here.path);
    {
      OutputFile file;
      ASSERT_TRUE(open_output_file(parent, "new", &file, ParentHold::kBorrowed, target));
      ASSERT_TRUE(write_output_file(&file, bytes_of("ours")));
      write_file(here / "new", "theirs");
      ASSERT_TRUE(commit_output_file(&file, true));
    }
    EXPECT_EQ(read_file(here / "new"), "ours");
    EXPECT_EQ(names_in(here.path), std::vector<std::string>{"new"});
    struct stat info {};
    EXPECT_EQ(::fstat(parent, &info), 0) << "the borrowed directory was closed";
    ::close(parent);
  }
}

TEST_P(OutputFileTest, AFileNotCommittedLeavesTheOldOneAndNoTemporary) {
  write_file(dir / "old", "the good contents");
  {
    OutputFile file;
    ASSERT_TRUE(open_output_file(open_dir(dir.path), "old", &file));
    ASSERT_TRUE(write_output_file(&file, bytes_of("half")));
  }
  EXPECT_EQ(read_file(dir / "old"), "the good contents");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"old"});
}

TEST_P(OutputFileTest, AReplacedFileKeepsItsModeWhenTheRecordSetsNone) {
  write_file(dir / "old", "a much longer previous content");
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0750), 0);
  OutputFile file;
  ASSERT_TRUE(open_output_file(open_dir(dir.path), "old", &file));
  ASSERT_TRUE(write_output_file(&file, bytes_of("new")));
  ASSERT_TRUE(commit_output_file(&file, true));
  EXPECT_EQ(read_file(dir / "old"), "new");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "old").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// Names beside the target belong to whoever made them: a file that looks
// like an earlier run's temporary, and whatever others hold at the names
// this run would try first, stay as they are.
TEST_P(OutputFileTest, WhatOthersHoldAtTemporaryNamesIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  write_file(dir / ".f.telo-new", "someone's file");
  fs::create_directory(dir / temporary_name("f", next_temporary_serial));
  write_file(dir / temporary_name("f", next_temporary_serial + 1), "another's");
  ASSERT_EQ(::chown((dir / temporary_name("f", next_temporary_serial + 1)).c_str(), 4242, 4242), 0);
  const std::vector<std::string> before = names_in(dir.path);
  OutputFile file;
  ASSERT_TRUE(open_output_file(open_dir(dir.path), "f", &file));
  ASSERT_TRUE(write_output_file(&file, bytes_of("whole")));
  ASSERT_TRUE(commit_output_file(&file, true));
  std::vector<std::string> expected = before;
  expected.push_back("f");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path), expected);
  EXPECT_EQ(read_file(dir / "f"), "whole");
  EXPECT_EQ(read_file(dir / ".f.telo-new"), "someone's file");
}

TEST_P(OutputFileTest, RefusesWhatIsNotARegularFileAndLeavesItAlone) {
  const std::string target = dir / "target";
  write_file(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  fs::create_directory(dir / "sub");
  const struct {
    const char* name;
    int error;
  } cases[] = {{"link", ELOOP}, {"dangling", ELOOP}, {"fifo", EEXIST}, {"sub", EISDIR},
               {"", EISDIR},    {".", EISDIR}};
  for (const auto& c : cases) {
    OutputFile file;
    errno = 0;
    EXPECT_FALSE(open_output_file(open_dir(dir.path), c.name, &file)) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_EQ(file.fd, -1) << c.name;
  }
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_FALSE(fs::exists(dir / "gone"));
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"dangling", "fifo", "link", "sub", "target"}));
}

TEST_P(OutputFileTest, RestoresTimeAndPermissionBits) {
  OutputFile file;
  ASSERT_TRUE(open_output_file(open_dir(dir.path), "f", &file));
  restore_time_and_mode(&file, 1700000000u, 0100755);
  ASSERT_TRUE(commit_output_file(&file, false));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1700000000);
  EXPECT_EQ(info.st_atime, 1700000000);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(OutputFile, TemporaryNamesAreHiddenDifferBySerialAndFitAFileName) {
  EXPECT_EQ(temporary_name("a.txt", 0x1f), ".a.txt.telo-00000000001f");
  EXPECT_NE(temporary_name("a.txt", 1), temporary_name("a.txt", 2));
  const std::string longest(255, 'n');
  EXPECT_EQ(temporary_name(longest, 7), temporary_name(longest, 7));
  EXPECT_EQ(temporary_name(longest, 7)[0], '.');
  EXPECT_LE(temporary_name(longest, 7).size(), 255u);
  EXPECT_NE(temporary_name(longest, 7), temporary_name(std::string(254, 'n'), 7));
}

// An access ACL in the kernel's extended attribute form: owner rw-, user
// 4242 rw-, owning group r--, mask rw-, others ---.
std::vector<std::uint8_t> acl_with_named_user() {
  std::vector<std::uint8_t> acl = {2, 0, 0, 0};
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    for (unsigned v : {unsigned{tag} & 0xFFu, unsigned{tag} >> 8u, unsigned{perm} & 0xFFu, unsigned{perm} >> 8u})
      acl.push_back(static_cast<std::uint8_t>(v));
    for (int k = 0; k < 4; ++k) acl.push_back(static_cast<std::uint8_t>(id >> (8 * k)));
  };
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 6, 4242);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 6, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  return acl;
}

std::vector<std::uint8_t> access_acl_of(const std::string& path) {
  std::vector<std::uint8_t> acl(256);
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return acl;
}

// Replacing by rename must not lose what the old file's access ACL granted:
// kept whole when the record sets no mode, with its mask from the record's
// group bits (as chmod would set it) when it does.
TEST_P(OutputFileTest, AReplacedFileKeepsItsAccessAcl) {
  const std::vector<std::uint8_t> acl = acl_with_named_user();
  for (bool keep_mode : {true, false}) {
    const std::string path = dir / "old";
    write_file(path, "old contents");
    if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
    OutputFile file;
    ASSERT_TRUE(open_output_file(open_dir(dir.path), "old", &file));
    ASSERT_TRUE(write_output_file(&file, bytes_of("new")));
    if (!keep_mode) restore_time_and_mode(&file, 1700000000u, 0100640);
    ASSERT_TRUE(commit_output_file(&file, keep_mode));
    EXPECT_EQ(read_file(path), "new");
    std::vector<std::uint8_t> expected = acl;
    if (!keep_mode) expected[4 + 3 * 8 + 2] = 4;  // the mask entry's permissions: r--
    EXPECT_EQ(access_acl_of(path), expected) << keep_mode;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, keep_mode ? 0660u : 0640u);
    fs::remove(path);
  }
}

// Runs `body` in a child process as an ordinary user (nobody unless told);
// true when it returned true there.
template <typename Body>
bool as_ordinary_user(Body body, unsigned user = 65534) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An ordinary user may not link a descriptor by itself: new and replacing
// files still take their names (through /proc), file after file.
TEST(OutputFile, AnOrdinaryUserNamesNamelessFilesToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ScopedTempDir dir;
  ASSERT_EQ(::chown(dir.path.c_str(), 65534, 65534), 0);
  write_file(dir / "old", "old contents");
  ASSERT_EQ(::chown((dir / "old").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(as_ordinary_user([&] {
    for (const char* name : {"first", "old", "second"}) {
      OutputFile file;  // owns the folder it is given
      if (!open_output_file(open_dir(dir.path), name, &file) || !write_output_file(&file, bytes_of(name)) ||
          !commit_output_file(&file, true))
        return false;
    }
    return true;
  }));
  EXPECT_EQ(read_file(dir / "first"), "first");
  EXPECT_EQ(read_file(dir / "old"), "old");
  EXPECT_EQ(read_file(dir / "second"), "second");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"first", "old", "second"}));
}

// A user may update a file they may write in a folder they may not: the
// checked contents go over the old file, whose other names see them too;
// contents not committed leave it as it was.
TEST_P(OutputFileTest, AFileInAFolderThatTakesNoNewEntryIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const std::string path = dir / "shared";
  write_file(path, "a longer old content");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::link(path.c_str(), (dir / "other_name").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  EXPECT_TRUE(as_ordinary_user([&] {
    OutputFile file;
    return open_output_file(open_dir(dir.path), "shared", &file) && write_output_file(&file, bytes_of("half"));
  }));
  EXPECT_EQ(read_file(path), "a longer old content");

  EXPECT_TRUE(as_ordinary_user([&] {
    OutputFile file;
    if (!open_output_file(open_dir(dir.path), "shared", &file)) return false;
    if (!write_output_file(&file, bytes_of("new"))) return false;
    restore_time_and_mode(&file, 1700000000u, 0100644);
    return commit_output_file(&file, false);
  }));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(read_file(dir / "other_name"), "new");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);  // (its time and mode stay: only the owner may set them)
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"other_name", "shared"}));

  // A file the user may not write is still refused.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(as_ordinary_user([&] {
    OutputFile file;
    return open_output_file(open_dir(dir.path), "shared", &file);
  }));
}

// Sets or clears the immutable flag of a directory (no entry may be added
// to it, not even by the super-user); false where the file system has none.
bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (fd >= 0) ::close(fd);
  return done;
}

// The super-user rewrites in place only a file without other links: a link
// someone planted in such a folder could name any file of the system.
TEST_P(OutputFileTest, TheSuperUserRewritesInPlaceOnlyAFileWithoutOtherLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string locked = dir / "locked";
  fs::create_directory(locked);
  write_file(locked + "/single", "old single");
  write_file(locked + "/linked", "old linked");
  ASSERT_EQ(::link((locked + "/linked").c_str(), (dir / "elsewhere").c_str()), 0);
  if (!set_immutable(locked, true)) GTEST_SKIP() << "no immutable flag here";
  struct Unlock {
    std::string path;
    ~Unlock() { set_immutable(path, false); }
  } unlock{locked};

  {
    OutputFile file;
    ASSERT_TRUE(open_output_file(open_dir(locked), "single", &file)) << std::strerror(errno);
    ASSERT_TRUE(write_output_file(&file, bytes_of("new single")));
    ASSERT_TRUE(commit_output_file(&file, true));
  }
  EXPECT_EQ(read_file(locked + "/single"), "new single");
  OutputFile file;
  errno = 0;
  EXPECT_FALSE(open_output_file(open_dir(locked), "linked", &file));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(read_file(dir / "elsewhere"), "old linked");
}

// What is being written is no one else's until it is whole: the temporary
// is the installer's alone, without the old file's ACL or owner, even once
// its time and mode are set; it gets them with its name.
TEST_P(OutputFileTest, AFileBeingWrittenIsReadableByNoOneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const mode_t old_mask = ::umask(022);
  const struct {
    const char* name;
    mode_t old_mode;  // of the file it replaces; 0 for none
    bool acl;         // the old file's ACL grants user 4242 rw-
    uid_t old_owner;
  } cases[] = {{"new", 0, false, 0}, {"plain", 0644, false, 0}, {"granted", 0600, true, 0}, {"theirs", 0600, false, 4242}};
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    if (c.old_mode != 0) {
      write_file(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), c.old_mode), 0);
      ASSERT_EQ(::chown(path.c_str(), c.old_owner, c.old_owner), 0);
      const std::vector<std::uint8_t> acl = acl_with_named_user();
      if (c.acl && ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) continue;
    }
    OutputFile file;
    ASSERT_TRUE(open_output_file(open_dir(dir.path), c.name, &file)) << c.name;
    ASSERT_TRUE(write_output_file(&file, bytes_of("secret contents")));
    restore_time_and_mode(&file, 1700000000u, 0100644);
    struct stat info {};
    ASSERT_EQ(::fstat(file.fd, &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << c.name;
    EXPECT_EQ(info.st_uid, 0u) << c.name;
    char acl[256];
    EXPECT_LT(::fgetxattr(file.fd, "system.posix_acl_access", acl, sizeof acl), 0) << c.name;
    if (!file.temp_name.empty()) {
      const std::string temp = dir / file.temp_name;
      EXPECT_FALSE(as_ordinary_user([&] { return ::open(temp.c_str(), O_RDONLY) >= 0; }, 4242)) << c.name;
    }
    ASSERT_TRUE(commit_output_file(&file, false));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << c.name;
    EXPECT_EQ(info.st_uid, c.old_owner) << c.name;
    EXPECT_TRUE(as_ordinary_user([&] { return read_file(path) == "secret contents"; }, 4242)) << c.name;
  }
  ::umask(old_mask);
}

// A new file the record gives no mode ends as creating it with 0666 would
// have made it, though it was made private: the umask narrows it, or the
// folder's default ACL does instead (whose entries it inherits).
TEST_P(OutputFileTest, ANewFileWithoutAModeEndsAsCreatingItWouldMakeIt) {
  std::vector<std::uint8_t> inherited = acl_with_named_user();
  inherited[4 + 4 * 8 + 2] = 4;  // others r--
  const struct {
    const char* folder;
    bool default_acl;
    mode_t mask;
  } cases[] = {{"umask", false, 027}, {"default_acl", true, 077}};
  for (const auto& c : cases) {
    const std::string folder = dir / c.folder;
    fs::create_directory(folder);
    if (c.default_acl &&
        ::setxattr(folder.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0)
      continue;  // no ACLs on this file system
    const mode_t old_mask = ::umask(c.mask);
    const int reference = ::open((folder + "/reference").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    OutputFile file;
    const bool opened = open_output_file(open_dir(folder), "new", &file);
    ::umask(old_mask);
    ASSERT_GE(reference, 0);
    ::close(reference);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(write_output_file(&file, bytes_of("new")));
    ASSERT_TRUE(commit_output_file(&file, true));
    struct stat made {}, expected {};
    ASSERT_EQ(::stat((folder + "/new").c_str(), &made), 0);
    ASSERT_EQ(::stat((folder + "/reference").c_str(), &expected), 0);
    EXPECT_EQ(made.st_mode & 07777, expected.st_mode & 07777) << c.folder;
    EXPECT_EQ(access_acl_of(folder + "/new"), access_acl_of(folder + "/reference")) << c.folder;
  }
}

// Names files get from the start (no O_TMPFILE), for one test.
struct NamedTemporaries {
  NamedTemporaries() {
    output_without_tmpfile = true;
    forget_swept_folders();
  }
  ~NamedTemporaries() { output_without_tmpfile = false; }
};

bool write_whole(const std::string& folder, const std::string& name, const std::string& contents) {
  OutputFile file;
  return open_output_file(open_dir(folder), name, &file) && write_output_file(&file, bytes_of(contents)) &&
         commit_output_file(&file, true);
}

// A run killed while it wrote a file left its temporary; the next one that
// writes the file removes it. Only what an earlier run of ours must have
// left goes: our regular file with one link, at our pattern for the name
// written, that no live run holds.
TEST(OutputFile, LeftoversOfEarlierRunsGoOnlyWhereTheyMustBeOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  NamedTemporaries named;
  ScopedTempDir dir;
  const std::string long_name(250, 'l');
  const std::vector<std::string> leftovers = {temporary_name("f", 0xabc), temporary_name("f", 0xfff000000001),
                                              temporary_name(long_name, 9)};
  for (const std::string& name : leftovers) write_file(dir / name, "half");
  write_file(dir / "target", "precious");
  const struct {
    std::string name;
    const char* kind;
  } kept[] = {
      {".f.telo-00000000abc", "file"},                 // 11 digits
      {".f.telo-00000000ABCD", "file"},                // not as we write them
      {".f.telo-00000000abcx", "file"},                // another suffix
      {".f.tmp-000000000abc", "file"},
      {"f.telo-000000000abc", "file"},                 // not hidden
      {temporary_name("g", 0xabc), "file"},            // a file not written this run
      {temporary_name("f.telo-000000000abc", 1), "file"},  // another name's, beginning as f's
      {temporary_name("f", 0x4242), "theirs"},
      {temporary_name("f", 0x11), "link"},
      {temporary_name("f", 0x22), "fifo"},
      {temporary_name("f", 0x33), "linked"},
      {temporary_name("f", 0x44), "locked"},
  };
  int lock = -1;
  for (const auto& k : kept) {
    const std::string path = dir / k.name;
    const std::string kind = k.kind;
    if (kind == "link") {
      ASSERT_EQ(::symlink("target", path.c_str()), 0);
    } else if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      write_file(path, "kept");
    }
    if (kind == "theirs") {
      ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    }
    if (kind == "linked") {
      ASSERT_EQ(::link(path.c_str(), (dir / "other_name").c_str()), 0);
    }
    if (kind == "locked") {
      lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a run writing it now
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
  }
  ASSERT_TRUE(write_whole(dir.path, "f", "f"));
  ASSERT_TRUE(write_whole(dir.path, long_name, "l"));
  ::close(lock);
  std::vector<std::string> expected = {"f", long_name, "other_name", "target"};
  for (const auto& k : kept) expected.push_back(k.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path), expected);
  EXPECT_EQ(read_file(dir / "target"), "precious");
}

// Where others may write the folder, or it is theirs, a leftover of ours
// could have been put there for us to remove: it stays.
TEST(OutputFile, LeftoversStayInAFolderOthersMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const struct {
    mode_t mode;
    uid_t owner;
    bool removed;
  } cases[] = {{0755, 0, true}, {0700, 0, true}, {0775, 0, false}, {0757, 0, false}, {01777, 0, false},
               {0755, 4242, false}};
  for (const auto& c : cases) {
    NamedTemporaries named;
    ScopedTempDir dir;
    const std::string leftover = dir / temporary_name("f", 0xabc);
    write_file(leftover, "half");
    ASSERT_EQ(::chown(dir.path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(dir.path.c_str(), c.mode), 0);
    ASSERT_TRUE(write_whole(dir.path, "f", "f"));
    EXPECT_EQ(!fs::exists(leftover), c.removed) << std::oct << c.mode << " " << std::dec << c.owner;
    EXPECT_EQ(read_file(dir / "f"), "f");
  }
}

}  // namespace
}  // namespace telo
