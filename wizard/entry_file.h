#pragma once

// A file the installer writes into a folder that may belong to a user, such
// as a Desktop folder. Running as the super-user, it must never be steered by
// what that user planted there: the folder is not reached through a link,
// and the file is opened only when it is absent or a plain file of its
// expected owner, never through a link, never a FIFO or device. (An
// ordinary user's run may reach its own Desktop folder through a link.)
// The new contents are written whole under a temporary name in the folder
// and then renamed onto the name, so what a user swaps in meanwhile is
// replaced, never written through.

#include <sys/types.h>

#include "installer/file_output.h"

namespace telo {

enum class EntryOpen {
  kOpened,
  kNoFolder,       // the folder is missing or may not be entered
  kFolderRefused,  // no folder, or (for the super-user) its last name is a link
  kFileRefused,    // a link, FIFO, other special or foreign file stands at the name
  kNotWritable,    // the file may not be created in the folder
};

// Who the file is for: `given` names a user (the owner it ends with);
// otherwise it is the folder's owner when the installer is the super-user
// and the folder is someone else's, else the installer itself.
struct EntryOwner {
  bool given = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct EntryFile {
  EntryOpen result = EntryOpen::kNotWritable;
  OutputFile output;  // output.fd takes the contents when result is kOpened
  EntryOwner owner;   // `given` when the file must be handed to owner.uid/gid
};

// Starts the new contents of folder/name as described above, in a private
// temporary made with the file-system identity of its owner, so that a
// user's folder grants the installer only that user's rights.
void open_entry_file(const char* folder, const char* name, EntryOwner owner, EntryFile* file);

// Gives the contents their owner (when one is given) and `mode`, through the
// descriptor, and renames them onto the name. False, with errno set, when
// they cannot take it (the temporary is then removed).
bool close_entry_file(EntryFile& file, mode_t mode);

}  // namespace telo
