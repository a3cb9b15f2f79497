// A user racing the installer: while the super-user installs into alice's
// folder, alice swaps every name it makes there, in the shared folders and
// at the stub's and the desktop entries' names (their folders writable by
// her group, as on a careless host) for links to root's own files. Whatever
// the installer makes of that, root's files must come out as they were.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_installation.h"
#include "tests/support/host_texts.h"
#include "tests/support/namespace_sandbox.h"

namespace telo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstall = "/home/alice/app";
constexpr const char* kTargets = "/etc/race-target";
const std::string kTargetFolder = std::string(kTargets) + "/folder";
const std::string kTargetFile = std::string(kTargets) + "/file";
// Read as a script when the launch runs a stub swapped for it: a comment, which does nothing.
const std::string kTargetText = "# root's own file, which no installation may change\n";

// Where the racer looks: the installation, the stub's folder, the menu and alice's Desktop.
const std::vector<std::string> kRacedFolders = {kInstall, "/usr/local/bin", "/usr/share/applications",
                                                "/home/alice/Desktop"};
#ifdef TELO_RACE_LINKS_PATH
constexpr const char* kRacerProgram = TELO_RACE_LINKS_PATH;
#else
constexpr const char* kRacerProgram = nullptr;  // cross builds carry no racer
#endif
// Each attack runs this many times; a race lost once may be won the next time.
constexpr int kRounds = 2;

// An ACL as its extended attribute's bytes in hex; "none" when there is none.
std::string xattr_text(const std::string& path, const char* name) {
  char value[512];
  const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return errno == ENODATA ? "none" : "unreadable";
  std::string hex;
  for (ssize_t i = 0; i < size; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[static_cast<unsigned char>(value[i]) >> 4];
    hex += kDigits[static_cast<unsigned char>(value[i]) & 15];
  }
  return hex;
}

// Everything about one file or folder that root could be tricked into changing.
std::string facts_of(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "missing";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%06o", static_cast<unsigned>(info.st_mode));
  std::string text = "uid=" + std::to_string(info.st_uid) + " gid=" + std::to_string(info.st_gid) +
                     " type+mode=" + mode + " links=" + std::to_string(info.st_nlink) +
                     " acl=" + xattr_text(path, "system.posix_acl_access") +
                     " default-acl=" + xattr_text(path, "system.posix_acl_default");
  if (S_ISREG(info.st_mode)) text += " contents=" + read_file(path);
  if (S_ISDIR(info.st_mode)) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(path))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    text += " entries=";
    for (const std::string& name : names) text += name + ",";
  }
  return text;
}

void prepare(const std::string& path, unsigned uid, unsigned gid, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void write_root_file(const std::string& path, const std::string& text, mode_t mode) {
  write_file(path, text);
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string quote(const std::string& text) { return "'" + text + "'"; }

// One way of attacking: what is installed, how the installer is answered,
// which names the racer lets be, and links alice lays before the run.
struct Attack {
  std::vector<TestFile> files;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> spared;
  std::vector<std::pair<std::string, std::string>> planted;  // link, target
  // Folders below the installation that alice made herself, before the run:
  // what root makes in them is raced too.
  std::vector<std::string> alice_folders;
  bool must_swap = true;  // the racer must have met the installer
};

const TestFile kApplication = {"telolnx", "#!/bin/sh\nexit 0\n", METHOD_STORED, 1683000000, 0100755};
const TestFile kIcon = {"program/telo20.png", "not really a picture", METHOD_STORED, 1683000000, 0100644};

struct Racer {
  std::string ready, log, done, output;
};

// Lays out root's targets, alice's installation folder and the folders her
// group may write, copies the racer in and starts it as alice before the
// installer, waiting (bounded) until it watches every folder.
Racer set_up(HostSandbox& box, const Attack& attack) {
  const std::string targets = box.host_path(kTargets);
  prepare(targets, 0, 0, 0755);
  prepare(box.host_path(kTargetFolder), 0, 0, 0755);
  write_root_file(box.host_path(kTargetFolder + "/keep"), "kept\n", 0644);
  write_root_file(box.host_path(kTargetFile), kTargetText, 0644);
  prepare(box.host_path(kInstall), kUserId, kUserId, 0755);
  for (const std::string& folder : attack.alice_folders)
    prepare(box.host_path(std::string(kInstall) + "/" + folder), kUserId, kUserId, 0755);
  prepare(box.host_path("/usr/local/bin"), 0, kUserId, 0775);
  prepare(box.host_path("/usr/share/applications"), 0, kUserId, 0775);
  for (const auto& [link, target] : attack.planted) {
    const std::string at = box.host_path(link);
    fs::create_symlink(target, at);
    EXPECT_EQ(lchown(at.c_str(), kUserId, kUserId), 0) << link;
  }
  // The launch then runs the stub, or the link swapped in for it, as alice.
  box.set_login_name(kUserName);

  const std::string program = box.dir / "race_links";
  fs::copy_file(kRacerProgram, program);
  chmod(program.c_str(), 0755);
  Racer racer{box.out_dir() + "/racer.ready", box.out_dir() + "/racer.log", box.out_dir() + "/racer.done",
              box.out_dir() + "/racer.out"};
  std::string command = "/usr/bin/setpriv --reuid=" + std::to_string(kUserId) + " --regid=" +
                        std::to_string(kUserId) + " --clear-groups -- " + quote(program) +
                        " --folder-target " + quote(kTargetFolder) + " --file-target " + quote(kTargetFile) +
                        " --ready " + quote(racer.ready) + " --log " + quote(racer.log) + " --done " +
                        quote(racer.done) + " --seconds 40";
  for (const std::string& name : attack.spared) command += " --spare " + quote(name);
  for (const std::string& folder : kRacedFolders) command += " " + quote(folder);
  for (const std::string& folder : attack.alice_folders)
    command += " " + quote(std::string(kInstall) + "/" + folder);
  // None of the run's pipes stays open in the racer, which outlives the installer a little.
  command += " < /dev/null > " + quote(racer.output) + " 2>&1 9>&- &";
  box.add_setup(command);
  box.add_setup("i=0; while [ ! -e " + quote(racer.ready) +
                " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done");
  return racer;
}

// The racer ends with the installer; this waits for its report, at most ten seconds.
bool wait_for(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void run_attack(const Attack& attack) {
  if (kRacerProgram == nullptr) GTEST_SKIP() << "no racer in this build";
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HostSandbox box;
    const Racer racer = set_up(box, attack);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::string> watched_targets = {kTargets, kTargetFolder, kTargetFolder + "/keep",
                                                      kTargetFile};
    std::vector<std::string> before;
    for (const std::string& target : watched_targets) before.push_back(facts_of(box.host_path(target)));

    // The attack's own files first: a swap in the installation's top folder may end the extraction.
    std::vector<TestFile> files = attack.files;
    files.push_back(kApplication);
    files.push_back(kIcon);
    const std::string installer = box.dir / "telo-installer";
    write_installer(installer, build_payload(files).bytes());
    SandboxRun run;
    run.args = attack.args;
    run.input = attack.input;
    run.timeout_seconds = 30;
    RunResult result = run_in_namespace(box, installer, run);

    ASSERT_TRUE(fs::exists(racer.ready)) << read_file(box.setup_log()) << read_file(racer.output);
    EXPECT_TRUE(wait_for(racer.done)) << "the racer did not stop";
    const std::string swaps = read_file(racer.log);
    const std::string report = "racer's swaps:\n" + swaps + "installer's messages:\n" + result.stderr_text;
    EXPECT_FALSE(result.timed_out) << report;
    EXPECT_EQ(result.signal, 0) << report;
    EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 1) << result.exit_status << "\n" << report;
    if (attack.must_swap) {
      EXPECT_NE(swaps, "") << "the racer never met the installer\n" << report;
    }
    for (std::size_t i = 0; i < watched_targets.size(); ++i)
      EXPECT_EQ(facts_of(box.host_path(watched_targets[i])), before[i])
          << watched_targets[i] << " changed\n" << report;
  }
}

// Welcome, default directory, the separate-Java notice, "Files installed!".
constexpr const char* kUpToStub = "n\ny\no\nn\n";

TEST(HostileRacer, EveryNameOfTheExtractionSwapped) {
  Attack attack;
  attack.files = {
      {"lib/one/two/three.txt", std::string(20000, 't'), METHOD_COMPRESSED, 1683000000, 0100644},
      {"lib/one/four.txt", "four", METHOD_STORED, 1683000000, 0100600},
      {"lib/one/five.txt", "five", METHOD_STORED, 1683000000, 0100644},
      {"lib/six/seven.sh", "#!/bin/sh\n", METHOD_STORED, 1683000000, 0100755},
      {"lib/eight.txt", "eight", METHOD_STORED, 1683000000, 0100644},
      {"docs/readme.txt", "read me", METHOD_STORED, 1683000000, 0100644},
  };
  // Her own folders from an earlier try: root's names in them are hers to swap.
  attack.alice_folders = {"lib", "lib/one"};
  attack.spared = {"lib", "one"};
  // Shared stub and folders, a shortcut, no launch: the application may be a link by then.
  attack.args = {"-TELO", kInstall};
  attack.input = std::string(kUpToStub) + "y\ns\no\ny\nn\n";
  run_attack(attack);
}

TEST(HostileRacer, SharedFoldersStubAndEntriesSwappedAsMade) {
  Attack attack;
  attack.args = {"-autonext", "-TELO", kInstall};
  attack.spared = {"telolnx", "program"};  // the extraction goes through; what follows is raced
  run_attack(attack);
}

TEST(HostileRacer, LinksLaidBeforeTheRunAtTheNamesToBeMade) {
  Attack attack;
  attack.args = {"-autonext", "-TELO", kInstall};
  attack.spared = {"telolnx", "program"};
  attack.planted = {{"/usr/local/bin/telo", kTargetFile},
                    {"/usr/share/applications/telo.desktop", kTargetFile},
                    {std::string(kInstall) + "/data", kTargetFolder},
                    {std::string(kInstall) + "/tmp", kTargetFolder}};
  attack.must_swap = false;  // what is laid already may be all the installer meets
  run_attack(attack);
}

}  // namespace
}  // namespace telo::testing
