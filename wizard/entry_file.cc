#include "wizard/entry_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace telo {

namespace {

// The calling thread's file-system identity while the guard lives: the
// super-user creating a user's file gets that user's rights and no more.
struct FileSystemIdentity {
  bool switched = false;
  bool ok = true;

  explicit FileSystemIdentity(const EntryOwner& owner) {
    if (!owner.given || geteuid() != 0 || owner.uid == 0) return;
    switched = true;
    (void)setfsgid(owner.gid);
    (void)setfsuid(owner.uid);
    // Each call answers the identity before it, so a second one tells whether the first took.
    ok = static_cast<uid_t>(setfsuid(owner.uid)) == owner.uid &&
         static_cast<gid_t>(setfsgid(owner.gid)) == owner.gid;
  }
  ~FileSystemIdentity() {
    if (!switched) return;
    (void)setfsuid(geteuid());
    (void)setfsgid(getegid());
  }
  FileSystemIdentity(const FileSystemIdentity&) = delete;
  FileSystemIdentity& operator=(const FileSystemIdentity&) = delete;
};

// A folder of someone else is written as that someone when we are the super-user.
EntryOwner owner_for(EntryOwner owner, const struct stat& folder) {
  if (owner.given || geteuid() != 0 || folder.st_uid == 0) return owner;
  const passwd* user = getpwuid(folder.st_uid);
  return {true, folder.st_uid, user != nullptr ? user->pw_gid : folder.st_gid};
}

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int opened) : fd(opened) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int kept = fd;
    fd = -1;
    return kept;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// Looks at what stands at `name` below `folder`: nothing, or a plain file
// with one name owned by `uid` (a second name would be a user's planted hard
// link to some other file); then starts the contents that are to replace
// it. `folder` goes to `output`.
EntryOpen open_in_folder(int folder, const char* name, uid_t uid, OutputFile* output) {
  struct stat seen {};
  if (fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1 || seen.st_uid != uid) {
      ::close(folder);
      return EntryOpen::kFileRefused;
    }
  } else if (errno != ENOENT) {
    ::close(folder);
    return EntryOpen::kNotWritable;
  }
  // The temporary stays private (0600) until it is complete.
  return open_output_file(folder, name, output, ParentHold::kTaken, TargetState::kFree) ? EntryOpen::kOpened
                                                                                         : EntryOpen::kNotWritable;
}

}  // namespace

void open_entry_file(const char* folder, const char* name, EntryOwner owner, EntryFile* file) {
  // Only the super-user could be steered by a link: a user's own Desktop may be one.
  const int follow = geteuid() == 0 ? O_NOFOLLOW : 0;
  Descriptor directory(open(folder, O_RDONLY | O_DIRECTORY | follow | O_NONBLOCK | O_CLOEXEC));
  if (directory.fd < 0) {
    file->result = errno == ELOOP || errno == ENOTDIR ? EntryOpen::kFolderRefused : EntryOpen::kNoFolder;
    return;
  }
  struct stat folder_facts {};
  if (fstat(directory.fd, &folder_facts) != 0) return;
  file->owner = owner_for(owner, folder_facts);
  FileSystemIdentity identity(file->owner);
  if (!identity.ok) return;
  const uid_t expected = file->owner.given ? file->owner.uid : geteuid();
  file->result = open_in_folder(directory.release(), name, expected, &file->output);
}

bool close_entry_file(EntryFile& file, mode_t mode) {
  OutputFile& output = file.output;
  if (output.fd < 0) return false;
  if (file.owner.given) (void)fchown(output.fd, file.owner.uid, file.owner.gid);
  give_mode_at_commit(&output, mode);
  if (commit_output_file(&output, false)) return true;
  const int failure = errno;
  discard_output_file(&output);
  errno = failure;
  return false;
}

}  // namespace telo
