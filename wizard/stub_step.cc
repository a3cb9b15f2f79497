#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "console/error_stream.h"
#include "console/prompt.h"
#include "installer/file_output.h"
#include "sysenv/paths.h"
#include "wizard/header_texts.h"
#include "wizard/host_tools.h"
#include "wizard/install_targets.h"
#include "wizard/shared_folder.h"
#include "wizard/state.h"
#include "wizard/steps.h"
#include "wizard/terminate.h"

namespace telo {

namespace {

struct SharedFolder {
  const char* name;
  mode_t mode;
};

// "tmp" keeps its sticky bit, so that users cannot delete each other's files there.
constexpr SharedFolder kSharedFolders[] = {
    {"data", 0777}, {"labels", 0777}, {"scripts", 0777},
    {"settings", 0777}, {"tmp", 01777}, {"ini", 0777},
};

// The first of the usual program directories that PATH names, so that the
// stub can be started by its bare name.
const char* choose_stub_directory() {
  static constexpr const char* kCandidates[] = {"/usr/local/bin", "/usr/bin", "/bin"};
  for (const char* candidate : kCandidates)
    if (find_in_path(candidate) != nullptr) return candidate;
  return kCandidates[0];
}

char* build_stub_path() {
  char* path = concat_strings(3, choose_stub_directory(), "/", "telo");
  if (path == nullptr) error("Memory allocation error (err=5).");
  // Installing into the stub's own name: the stub goes inside the installation.
  if (std::strcmp(path, install_targets.directory[0]) == 0) {
    char* inside = concat_strings(3, path, "/", "telo");
    std::free(path);
    if (inside == nullptr) error("Memory allocation error (err=5).");
    path = inside;
  }
  return path;
}

void set_stub_path(char* path) {
  std::free(stub_path);
  stub_path = path;
}

bool ask_shared_variant() {
  const char* product = header_texts.product_name;
  say(
      "\n\nThe stub can either:\n\n"
      "a) Execute %s with individual settings and configuration,\n"
               "and individual default storage of images, scripts and\n"
               "other data within the current (relative to where & when the\n"
               "stub was executed) directory.\n\n"
               "b) Execute %s with shared, common settings and\n"
               "configuration, and shared default storage of images,\n"
               "scripts and other data.  Use by different users (uid's)\n"
               "might require adjusting the permissions of %s's files.\n",
               product, product, product);
  static constexpr int kOutcomes[] = {RESULT_CANCEL, RESULT_SHARED, RESULT_INDIVIDUAL};
  int outcome = ask_choice(nullptr, "Individual Files? Shared Files? Cancel?", "csi", kOutcomes, 3,
                           RESULT_SHARED);
  if (outcome == RESULT_CANCEL) error(nullptr);
  return outcome == RESULT_SHARED;
}

// False when the user wants to keep the stub that is already there. Only
// the name is looked at: a link or FIFO there is neither followed nor opened.
bool may_write_stub() {
  struct stat existing {};
  if (lstat(stub_path, &existing) != 0) return true;
  say("\n\nFile %s already exists.\n", stub_path);
  int outcome = ask_yes_no_cancel("Overwrite?", RESULT_YES);
  if (outcome == RESULT_CANCEL) error(nullptr);
  return outcome != RESULT_NO;
}

std::string stub_text(bool shared) {
  const std::string directory = install_targets.directory[0];
  std::string text = "#!/bin/sh\n\n";
  text += "# For shared settings and configuration saved\n";
  text += "# in the " + directory + " directory, include\n";
  text += "#    cd " + directory + "\n";
  text +=
      "# For login-centric settings and configuration saved\n"
      "# in the user's home directory, include\n"
      "#    cd\n"
      "# Otherwise settings and configuration are unique to,\n"
      "# and saved within, the directory from which this\n"
      "# is executed\n"
      "#\n";
  text += shared ? "cd " + directory + "\n" : std::string("cd\n");
  text +=
      "\n"
      "# Command line parameters may be image file pathnames;\n"
      "# they are automatically opened by TELO.\n";
  // "$@" hands each image path on as one word, blanks and wildcards included.
  text += "exec " + directory + "/telolnx \"$@\"\n";
  return text;
}

[[noreturn]] void stub_failed(OutputFile* file, int failure) {
  discard_output_file(file);  // the exit below skips destructors
  terminate_with_errno("Error creating stub", ".", failure);
}

// The stub is written whole under a temporary name in its folder and then
// renamed onto its name: what stood there (a link too) is replaced, never
// written through, and a stub cut short (a full disk, a size limit) never
// takes the name.
void write_stub(bool shared) {
  const std::string path = stub_path;
  const std::size_t slash = path.rfind('/');
  const std::string folder_path = slash == 0 ? "/" : path.substr(0, slash);
  // A stub inside the installation goes beneath the folder the files went to.
  const bool inside = install_directory_fd >= 0 && folder_path == install_targets.directory[0];
  const int folder = inside ? fcntl(install_directory_fd, F_DUPFD_CLOEXEC, 0)
                            : open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) terminate_with_errno("Error creating stub", ".", errno);
  const std::string text = stub_text(shared);
  OutputFile file;
  // The temporary stays private (0600) until it is complete.
  if (!open_output_file(folder, path.substr(slash + 1), &file, ParentHold::kTaken, TargetState::kFree))
    stub_failed(&file, errno);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (!write_output_file(&file, std::span(bytes, text.size()))) stub_failed(&file, errno);
  give_mode_at_commit(&file, 0755);
  if (!commit_output_file(&file, false)) stub_failed(&file, errno);
}

void report_skipped_folder(const char* name, SharedFolderResult result) {
  char* path = install_subpath(name);
  if (path == nullptr) return;
  if (result == SharedFolderResult::kNotAFolder)
    say("Shared folder skipped: %s is a link or not a folder.\n", path);
  else
    say("Shared folder skipped: %s is another user's or not the folder just made.\n", path);
  std::free(path);
}

// Creates one shared folder beneath the installation directory `parent`.
// True when created and its mode set; what stands at its name already and
// is not a folder of ours is left alone, and said so.
bool create_shared_folder(int parent, const SharedFolder& folder) {
  const SharedFolderResult result = make_shared_folder(parent, folder.name, folder.mode);
  if (result == SharedFolderResult::kNotAFolder || result == SharedFolderResult::kForeign)
    report_skipped_folder(folder.name, result);
  return result == SharedFolderResult::kMade;
}

// The folders go beneath the directory the files went to, as the
// extraction opened it (following the links of the path it was given);
// nothing inside it is followed.
void create_shared_folders() {
  int directory = install_directory_fd;
  if (directory < 0) directory = open(install_targets.directory[0], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;  // as when no folder could be made in it
  bool any_created = false;
  for (const SharedFolder& folder : kSharedFolders)
    if (create_shared_folder(directory, folder)) any_created = true;
  if (directory != install_directory_fd) close(directory);
  if (!any_created) return;
  say(
      "\n\nNote: Subdirectories under \n   %s \n"
      "for saved images, settings, scripts, etc., \n"
      "have been pre-created and modes changed so as \n"
      "to allow shared access by ANY user (uid).\n",
      install_targets.directory[0]);
  if (ask_ok_cancel(nullptr, RESULT_NEXT) == RESULT_CANCEL) error(nullptr);
}

}  // namespace

WizardState run_stub_state() {
  next_state = STATE_SHORTCUT;
  set_stub_path(build_stub_path());
  say("\n\nCreate executable stub \n\t%s \nto start %s %s ?\n", stub_path,
      header_texts.product_name, header_texts.description);
  int outcome = ask_yes_no_cancel(nullptr, RESULT_YES);
  if (outcome == RESULT_CANCEL) error(nullptr);
  if (outcome == RESULT_NO) {
    set_stub_path(nullptr);
    return next_state;
  }
  bool shared = ask_shared_variant();
  errno = 0;
  if (may_write_stub()) {
    write_stub(shared);
    if (shared) create_shared_folders();
  }
  return next_state;
}

}  // namespace telo
