#include "wizard/shared_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace telo {

namespace {

constexpr const char* kDefaultAcl = "system.posix_acl_default";

// The kernel's ACL attribute (linux/posix_acl_xattr.h): a 32-bit version,
// then entries {tag u16, perm u16, id u32}, little-endian, sorted by tag.
// The three owner/group/other entries need no mask and no id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint32_t kAclUndefinedId = 0xFFFFFFFFu;
constexpr std::uint16_t kRead = 4, kWrite = 2, kExecute = 1;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
};

// What "setfacl -d -m g::rw" then "-d -m o::rw" gave a fresh folder: the
// owner's entry comes from the folder's mode, rwx for 0777 and 01777 alike.
constexpr AclEntry kSharedDefaults[] = {
    {kAclUserObj, kRead | kWrite | kExecute},
    {kAclGroupObj, kRead | kWrite},
    {kAclOther, kRead | kWrite},
};
constexpr std::size_t kAclSize = 4 + 8 * std::size(kSharedDefaults);

void put_le(std::uint8_t* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::array<std::uint8_t, kAclSize> encode_shared_defaults() {
  std::array<std::uint8_t, kAclSize> out{};
  put_le(out.data(), kAclVersion, 4);
  std::uint8_t* next = out.data() + 4;
  for (const AclEntry& entry : kSharedDefaults) {
    put_le(next, entry.tag, 2);
    put_le(next + 2, entry.perm, 2);
    put_le(next + 4, kAclUndefinedId, 4);
    next += 8;
  }
  return out;
}

struct Descriptor {
  int fd;
  explicit Descriptor(int opened) : fd(opened) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// Whether the folder open as `folder` holds nothing but "." and "..".
bool is_empty(int folder) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(entries)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(entries);
  return empty;
}

// What stands at a name that could not be made: a folder of ours is left
// as it is, anything else is reported.
SharedFolderResult classify_existing(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return SharedFolderResult::kFailed;
  if (!S_ISDIR(info.st_mode)) return SharedFolderResult::kNotAFolder;
  return info.st_uid == ::geteuid() ? SharedFolderResult::kExisted : SharedFolderResult::kForeign;
}

}  // namespace

SharedFolderResult make_shared_folder(int parent, const char* name, mode_t mode) {
  // Private until checked: no one else may use it before it is opened up.
  if (::mkdirat(parent, name, 0700) != 0)
    return errno == EEXIST ? classify_existing(parent, name) : SharedFolderResult::kFailed;
  Descriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (folder.fd < 0)
    return errno == ELOOP || errno == ENOTDIR ? SharedFolderResult::kNotAFolder : SharedFolderResult::kFailed;
  // What was swapped in for the new folder is not ours, not private or not empty.
  struct stat info {};
  if (::fstat(folder.fd, &info) != 0) return SharedFolderResult::kFailed;
  if (!S_ISDIR(info.st_mode)) return SharedFolderResult::kNotAFolder;
  if (info.st_uid != ::geteuid() || (info.st_mode & 07077) != 0 || !is_empty(folder.fd))
    return SharedFolderResult::kForeign;
  if (::fchmod(folder.fd, mode) != 0) return SharedFolderResult::kFailed;
  // Without ACL support the folder keeps its mode alone, as when setfacl failed.
  const auto acl = encode_shared_defaults();
  (void)::fsetxattr(folder.fd, kDefaultAcl, acl.data(), acl.size(), 0);
  return SharedFolderResult::kMade;
}

}  // namespace telo
