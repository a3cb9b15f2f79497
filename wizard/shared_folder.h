#pragma once

// A folder that every user may write, made by the installer (usually the
// super-user) inside an installation directory that a user may be able to
// write too. Whatever that user does meanwhile (renaming the new folder
// away and planting a link or a folder of their own at its name), the mode
// and default ACL go only to the folder just made: it is made private,
// opened without following a link, checked, and opened up only through its
// descriptor.

#include <sys/types.h>

namespace telo {

enum class SharedFolderResult {
  kMade,        // made, with its mode and default ACL
  kExisted,     // a folder of ours stood there already: left as it was
  kNotAFolder,  // a link or something other than a folder stands at the name
  kForeign,     // a folder of another owner, or not the one just made
  kFailed,      // it could not be made, or its mode not set
};

// Makes `name` in the directory `parent` with exactly `mode` (the umask
// does not narrow it) and the default ACL that lets the owning group and
// others read and write what is later made in it. Only kMade changed anything.
SharedFolderResult make_shared_folder(int parent, const char* name, mode_t mode);

}  // namespace telo
