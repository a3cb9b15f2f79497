#include "installer/file_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "payload/record_path.h"

namespace telo {

bool output_without_tmpfile = false;

namespace {

constexpr std::size_t kNameMax = 255;
constexpr mode_t kCreationMode = 0666;  // what fopen asks for; the umask or a default ACL narrows it
constexpr mode_t kPrivateMode = 0600;   // a temporary's, until it is whole
constexpr int kNameAttempts = 100;      // names already taken before we give up
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
constexpr std::size_t kSerialDigits = 12;  // hex digits that end a temporary name

std::uint64_t random_serial() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
    value = static_cast<std::uint64_t>(::time(nullptr)) * 2654435761u ^ static_cast<std::uint64_t>(::getpid());
  return value;
}

// The named temporary being written, for a signal handler to remove: the
// name is complete before `pending` is set, and `pending` is cleared before
// the name changes or goes.
std::atomic<bool> pending{false};
int pending_parent = -1;
char pending_name[kNameMax + 1];

void set_pending(int parent, const std::string& name) {
  pending.store(false);
  pending_parent = parent;
  std::memcpy(pending_name, name.c_str(), name.size() + 1);
  pending.store(true);
}

extern "C" void remove_pending_and_end(int signal_number) {
  if (pending.load()) (void)::unlinkat(pending_parent, pending_name, 0);
  // The handler was reset on entry: the signal ends the process once we return.
  (void)::raise(signal_number);
}

bool fail_with(int error) {
  errno = error;
  return false;
}

// What stands at the target decides whether it may be replaced.
bool check_target(OutputFile* file) {
  if (names_no_entry(file->name)) return fail_with(EISDIR);
  file->old_file = ::openat(file->parent, file->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file->old_file < 0) return errno == ENOENT;
  struct stat info;
  if (::fstat(file->old_file, &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) return fail_with(ELOOP);
  if (S_ISDIR(info.st_mode)) return fail_with(EISDIR);
  if (!S_ISREG(info.st_mode)) return fail_with(EEXIST);
  // A file we could not have opened for writing is not replaced either.
  if (::faccessat(file->parent, file->name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return false;
  file->replaces = true;
  file->old_owner = info.st_uid;
  file->old_group = info.st_gid;
  file->old_mode = info.st_mode & 07777;
  file->old_links = info.st_nlink;
  return true;
}

// A file with no name in the target's directory, or -1 where the file
// system cannot make one. It gets its name through /proc (which needs no
// privilege, unlike a link from the descriptor itself), so without /proc
// the file is named from the start.
int open_nameless(int parent) {
  static const bool proc_mounted = ::access("/proc/self/fd", X_OK) == 0;
  if (output_without_tmpfile || !proc_mounted) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int fd;
  do {
    fd = ::openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether `name` is a temporary of ours for some file: "." + name + ".telo-"
// + 12 lower-case hex digits, as temporary_name makes them.
bool has_temporary_form(std::string_view name) {
  constexpr std::string_view kTail = ".telo-";
  if (name.size() < 2 + kTail.size() + kSerialDigits || name[0] != '.') return false;
  const std::size_t digits = name.size() - kSerialDigits;
  if (name.substr(digits - kTail.size(), kTail.size()) != kTail) return false;
  for (char c : name.substr(digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The folders named temporaries went into this run, each with the names of
// earlier runs' temporaries found in it when first seen (none in a folder
// others may write). The writer's thread alone uses it.
std::map<std::pair<dev_t, ino_t>, std::set<std::string, std::less<>>> swept_folders;

// Only this user and the super-user can change what a folder holds: what
// stands in it at our pattern, ours, was made by one of our runs.
bool folder_is_private(const struct stat& folder) {
  return (folder.st_uid == ::geteuid() || folder.st_uid == 0) && (folder.st_mode & 022) == 0;
}

std::set<std::string, std::less<>> temporaries_in(int parent) {
  std::set<std::string, std::less<>> found;
  const int fd = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    ::close(fd);
    return found;
  }
  while (const dirent* entry = ::readdir(folder))
    if (has_temporary_form(entry->d_name)) found.emplace(entry->d_name);
  ::closedir(folder);
  return found;
}

// Removes the temporary `name` an earlier run left, when it is one: a
// regular file of ours with one link (a link to anything else, or a file
// someone gave us, stays) that no live run holds locked.
void remove_leftover(int parent, const std::string& name) {
  struct stat seen;
  if (::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() || seen.st_nlink != 1) return;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened;
  if (::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    (void)::unlinkat(parent, name.c_str(), 0);
  ::close(fd);
}

// Before a named temporary goes into `parent`: the folder is read once, and
// what earlier runs left there for `name` goes.
void remove_leftovers(int parent, const std::string& name) {
  struct stat folder;
  if (::fstat(parent, &folder) != 0) return;
  auto [at, first] = swept_folders.try_emplace({folder.st_dev, folder.st_ino});
  if (first && folder_is_private(folder)) at->second = temporaries_in(parent);
  std::set<std::string, std::less<>>& left = at->second;
  if (left.empty()) return;
  const std::string any = temporary_name(name, 0);
  const std::string_view prefix(any.data(), any.size() - kSerialDigits);
  for (auto it = left.lower_bound(prefix); it != left.end() && it->starts_with(prefix);) {
    if (it->size() != any.size()) {
      ++it;  // another name's, one that begins with this one's
      continue;
    }
    remove_leftover(parent, *it);
    it = left.erase(it);
  }
}

// The temporary file under a name of its own: one that nobody holds yet.
// Its lock tells a later run's sweep that it is in use.
int open_temporary(OutputFile* file) {
  remove_leftovers(file->parent, file->name);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = temporary_name(file->name, next_temporary_serial++);
    int fd;
    do {
      fd = ::openat(file->parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      file->temp_name = temp;
      set_pending(file->parent, temp);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Whether a descriptor may be linked by itself, which needs the privilege
// to search any folder; the writer's thread alone changes it.
bool descriptor_links = true;

// Names the nameless file `fd` `name` in `parent`: from the descriptor where
// that is allowed (no path to walk), else through /proc, and once /proc
// served where the descriptor was refused, through /proc from then on.
bool link_descriptor(int fd, int parent, const char* name) {
  bool refused = false;
  if (descriptor_links) {
    if (::linkat(fd, "", parent, name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;  // the name's own failure
    refused = true;
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, parent, name, AT_SYMLINK_FOLLOW) != 0) return false;
  if (refused) descriptor_links = false;
  return true;
}

// A nameless file that replaces nothing takes its name at once; false, with
// the name as it was, when that fails (someone took it meanwhile).
bool link_nameless(OutputFile* file) { return link_descriptor(file->fd, file->parent, file->name.c_str()); }

// A nameless file gets a temporary name of its own just before the rename.
bool name_nameless(OutputFile* file) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = temporary_name(file->name, next_temporary_serial++);
    if (link_descriptor(file->fd, file->parent, temp.c_str())) {
      file->temp_name = temp;
      set_pending(file->parent, temp);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The ACL `attribute` of the file open as `fd` (O_PATH will do: read
// through /proc), in the kernel's form; empty where it has none.
std::vector<std::uint8_t> acl_of(int fd, const char* attribute) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<std::uint8_t> acl(512);
  ssize_t n = ::getxattr(path.c_str(), attribute, acl.data(), acl.size());
  if (n < 0 && errno == ERANGE) {
    n = ::getxattr(path.c_str(), attribute, nullptr, 0);
    if (n > 0) {
      acl.resize(static_cast<std::size_t>(n));
      n = ::getxattr(path.c_str(), attribute, acl.data(), acl.size());
    }
  }
  acl.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return acl;
}

// ACL format notes: a 4-byte version, then 8-byte entries of a 16-bit tag,
// 16-bit permissions and 32-bit id, little-endian. chmod sets the owner's,
// the mask's (the owning group's where there is no mask) and others'.
constexpr std::uint16_t kAclOwner = 0x01, kAclGroup = 0x04, kAclMask = 0x10, kAclOthers = 0x20;
constexpr std::size_t kAclHeader = 4, kAclEntry = 8;

std::uint16_t acl_u16(std::span<const std::uint8_t> acl, std::size_t at) {
  return static_cast<std::uint16_t>(acl[at] | acl[at + 1] << 8);
}

bool acl_has_mask(std::span<const std::uint8_t> acl) {
  for (std::size_t at = kAclHeader; at + kAclEntry <= acl.size(); at += kAclEntry)
    if (acl_u16(acl, at) == kAclMask) return true;
  return false;
}

// The permission class (6 owner, 3 group, 0 others) the entry at `at` stands
// for in the mode, or -1 for a named user's or group's.
int acl_mode_shift(std::span<const std::uint8_t> acl, std::size_t at, bool has_mask) {
  const std::uint16_t tag = acl_u16(acl, at);
  if (tag == kAclOwner) return 6;
  if (tag == kAclMask || (tag == kAclGroup && !has_mask)) return 3;
  if (tag == kAclOthers) return 0;
  return -1;
}

// The permission bits an ACL gives, as the file's mode shows them.
mode_t acl_mode(std::span<const std::uint8_t> acl) {
  const bool has_mask = acl_has_mask(acl);
  mode_t mode = 0;
  for (std::size_t at = kAclHeader; at + kAclEntry <= acl.size(); at += kAclEntry)
    if (const int shift = acl_mode_shift(acl, at, has_mask); shift >= 0)
      mode |= static_cast<mode_t>((acl_u16(acl, at + 2) & 7) << shift);
  return mode;
}

// Changes the ACL as chmod to `mode` would.
void set_acl_mode(std::span<std::uint8_t> acl, mode_t mode) {
  const bool has_mask = acl_has_mask(acl);
  for (std::size_t at = kAclHeader; at + kAclEntry <= acl.size(); at += kAclEntry)
    if (const int shift = acl_mode_shift(acl, at, has_mask); shift >= 0) {
      acl[at + 2] = static_cast<std::uint8_t>((mode >> shift) & 7);
      acl[at + 3] = 0;
    }
}

// The old file's access ACL goes to the new one, with the permissions the
// new one ends with (`mode`, or the ACL's own when negative) already in it,
// so that it never grants more than the file will. False where the old file
// has none.
bool copy_access_acl(const OutputFile& file, int mode) {
  std::vector<std::uint8_t> acl = acl_of(file.old_file, kAccessAcl);
  if (acl.empty()) return false;
  if (mode >= 0) set_acl_mode(acl, static_cast<mode_t>(mode));
  (void)::fsetxattr(file.fd, kAccessAcl, acl.data(), acl.size(), 0);
  return true;
}

// The mode creating a new file with 0666 would have given it: a default ACL
// of its folder narrows that instead of the umask.
mode_t created_mode(const OutputFile& file) {
  const std::vector<std::uint8_t> acl = acl_of(file.parent, kDefaultAcl);
  return acl.empty() ? file.umasked_mode : acl_mode(acl) & kCreationMode;
}

// What others may do with the file is given only now that it is whole: the
// old file's ACL and owner, then its times and mode (after the owner, whose
// change clears set-user-ID bits). The mode is the one its maker gave, else
// the old file's when the record sets none and it is kept, else the
// record's, else the one it would have been created with.
void give_final_attributes(OutputFile* file, bool keep_mode) {
  int mode = file->given_mode;
  if (mode < 0 && file->replaces && keep_mode)
    mode = file->old_mode;
  else if (mode < 0 && file->set_times)
    mode = file->mode & 07777;
  const bool acl_copied = file->replaces && copy_access_acl(*file, mode);
  // A replaced file keeps its owner; only the super-user may give it.
  if (file->replaces) (void)::fchown(file->fd, file->old_owner, file->old_group);
  if (file->set_times) {
    const timespec times[2] = {{static_cast<time_t>(file->mtime), 0}, {static_cast<time_t>(file->mtime), 0}};
    (void)::futimens(file->fd, times);
  }
  // With no mode of its own, an ACL copied keeps the old permissions.
  if (mode < 0 && !acl_copied) mode = static_cast<int>(created_mode(*file));
  if (mode >= 0) (void)::fchmod(file->fd, static_cast<mode_t>(mode));
}

// The directory takes no new entry, but the old file may be written: the
// contents wait in memory until they are whole and checked.
bool open_in_place(OutputFile* file) {
  file->in_place = ::openat(file->parent, file->name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file->in_place < 0) return false;
  struct stat opened, checked;
  if (::fstat(file->in_place, &opened) != 0 || ::fstat(file->old_file, &checked) != 0) return false;
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) return fail_with(EAGAIN);
  file->fd = ::memfd_create("telo-contents", MFD_CLOEXEC);
  return file->fd >= 0;
}

bool write_all(int fd, const std::uint8_t* next, std::size_t left) {
  while (left > 0) {
    ssize_t written = ::write(fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies the checked contents over the old file, then cuts it to their size.
bool commit_in_place(OutputFile* file) {
  if (::lseek(file->fd, 0, SEEK_SET) != 0) return false;
  std::vector<std::uint8_t> buffer(1 << 16);
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file->fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!write_all(file->in_place, buffer.data(), static_cast<std::size_t>(n))) return false;
    total += n;
  }
  if (::ftruncate(file->in_place, total) != 0) return false;
  if (file->set_times) {
    const timespec times[2] = {{static_cast<time_t>(file->mtime), 0}, {static_cast<time_t>(file->mtime), 0}};
    (void)::futimens(file->in_place, times);
    (void)::fchmod(file->in_place, static_cast<mode_t>(file->mode));
  }
  const int fd = file->in_place;
  file->in_place = -1;
  return ::close(fd) == 0;
}

void close_if_open(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

std::uint64_t next_temporary_serial = random_serial();

std::string temporary_name(const std::string& name, std::uint64_t serial) {
  char tail[24];
  std::snprintf(tail, sizeof tail, ".telo-%012llx", static_cast<unsigned long long>(serial & 0xFFFFFFFFFFFFull));
  std::string temp(".");  // appended: GCC 12 warns falsely on a literal + string
  temp += name;
  temp += tail;
  if (temp.size() <= kNameMax) return temp;
  // Too long to decorate: a fixed-width name from the name's hash (FNV-1a).
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(".") + digits + tail;
}

void forget_swept_folders() { swept_folders.clear(); }

void remove_temporaries_on_signals() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal_number, &action, nullptr);
  }
}

OutputFile::~OutputFile() { discard_output_file(this); }

void discard_output_file(OutputFile* file) {
  close_if_open(&file->fd);
  if (!file->temp_name.empty()) {
    pending.store(false);
    (void)::unlinkat(file->parent, file->temp_name.c_str(), 0);
  }
  if (file->owns_parent) close_if_open(&file->parent);
  file->parent = -1;
  file->owns_parent = true;
  close_if_open(&file->old_file);
  close_if_open(&file->in_place);
  file->name.clear();
  file->temp_name.clear();
  file->replaces = false;
  file->set_times = false;
  file->given_mode = -1;
}

void give_mode_at_commit(OutputFile* file, mode_t mode) { file->given_mode = static_cast<int>(mode & 07777); }

bool open_output_file(int parent, const std::string& name, OutputFile* file) {
  return open_output_file(parent, name, file, ParentHold::kTaken, TargetState::kUnknown);
}

bool open_output_file(int parent, const std::string& name, OutputFile* file, ParentHold hold,
                      TargetState target) {
  file->parent = parent;
  file->owns_parent = hold == ParentHold::kTaken;
  file->name = name;
  if (target == TargetState::kFree && names_no_entry(name)) return fail_with(EISDIR);
  if (target == TargetState::kUnknown && !check_target(file)) return false;
  file->fd = open_nameless(parent);
  if (file->fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    file->fd = open_temporary(file);  // a missing feature, not a refusal
  if (file->fd < 0 && (errno == EACCES || errno == EPERM) && file->replaces &&
      (file->old_links == 1 || ::geteuid() != 0))
    return open_in_place(file);
  if (file->fd < 0) return false;
  // Read (and put back) now for the mode a file without one of its own
  // gets; narrowed meanwhile, never widened, for any other thread.
  const mode_t mask = ::umask(0777);
  ::umask(mask);
  file->umasked_mode = kCreationMode & ~mask;
  return true;
}

bool write_output_file(OutputFile* file, std::span<const std::uint8_t> data) {
  return write_all(file->fd, data.data(), data.size());
}

bool write_output_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  const std::uint8_t* next = data.data();
  for (std::size_t left = data.size(); left > 0;) {
    const ssize_t written = ::pwrite(fd, next, left, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    next += written;
    offset += static_cast<std::uint64_t>(written);
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

bool rewind_output_file(OutputFile* file) { return ::lseek(file->fd, 0, SEEK_SET) == 0; }

void restore_time_and_mode(OutputFile* file, std::uint32_t mtime, std::uint16_t mode) {
  file->set_times = true;
  file->mtime = mtime;
  file->mode = mode;
}

bool commit_output_file(OutputFile* file, bool keep_mode) {
  if (file->in_place >= 0) return commit_in_place(file);
  give_final_attributes(file, keep_mode);
  const bool linked = file->temp_name.empty() && !file->replaces && link_nameless(file);
  if (!linked && file->temp_name.empty() && !name_nameless(file)) return false;
  if (!linked && ::renameat(file->parent, file->temp_name.c_str(), file->parent, file->name.c_str()) != 0) return false;
  pending.store(false);
  file->temp_name.clear();
  const int fd = file->fd;
  file->fd = -1;
  return ::close(fd) == 0;
}

}  // namespace telo
