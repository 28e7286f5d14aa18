// The freedesktop.org trash: the home trash, and the per-volume trash
// "$topdir/.Trash-$uid" for entries on another file system; each holds
// files/<name> plus info/<name>.trashinfo.
#ifndef PLATFORM_TRASH_H_
#define PLATFORM_TRASH_H_

#include <string>

namespace platform {

// The home trash folder: $XDG_DATA_HOME/Trash when that variable is set and
// absolute, else $HOME/.local/share/Trash; "" when neither can be formed.
// The environment is read at each call.
std::string HomeTrashDir();

// Where MoveToTrash puts an entry, decided once by ChooseTrash: a caller
// may check the folder first (one that lies inside what it syncs, say),
// and the move then goes there and nowhere else.
struct TrashChoice {
  std::string entry;       // the entry's absolute path, without trailing "/"
  std::string dir;         // the home trash, or VolumeTrashDir(topdir) of the entry's volume
  std::string path_value;  // the info file's "Path=", percent-encoded: absolute, or relative to topdir
  bool volume = false;     // `dir` is a volume trash
};

// Chooses the trash for the entry `path` (file, folder, link or special
// file; a link itself, never followed), making nothing: the home trash when
// the entry is on its file system (and the home trash's files folder, if
// it exists, too), else the trash of the entry's own volume,
// VolumeTrashDir(topdir) where topdir is the mount point of the entry's
// file system. 0 and *out; else the errno value: ENOENT for a missing entry
// or without a home trash location, EBUSY for a mount point, EINVAL for
// "/", or that of the examination that failed.
[[nodiscard]] int ChooseTrash(const char* path, TrashChoice* out);

// Moves the entry into the trash `choice` names, made if missing (a volume
// trash with mode 0700; an existing one must be a folder of this user, not
// a link). The trash name is reserved by creating info/<name>.trashinfo
// with O_EXCL, whose "Path=" is choice.path_value and "DeletionDate=" the
// local time (YYYY-MM-DDThh:mm:ss); then the entry is moved with a
// no-replace rename to files/<name>. A taken name gets a suffix "_2", "_3",
// ...
//
// Never copies and never deletes the entry: when the trash cannot take it,
// nothing is changed. Returns 0, or the errno value of the failure (the
// reserved info file is removed again): EACCES or EROFS for a volume whose
// top folder refuses the trash, ENOTDIR or EPERM for a volume trash name
// held by a link, a file or another user, EXDEV when the entry left the
// trash's file system since the choice, ... Thread-safe: concurrent
// callers reserve different names.
[[nodiscard]] int MoveToTrash(const TrashChoice& choice);

// ChooseTrash, then the move into the trash chosen; 0 or the errno value
// of either.
[[nodiscard]] int MoveToTrash(const char* path);

// The trash folder ChooseTrash gives for `path`; "" when it gives an
// error.
std::string TrashDirOf(const char* path);

// The trash folder of the volume mounted at `topdir`: topdir/.Trash-$uid
// (the effective user id).
std::string VolumeTrashDir(const std::string& topdir);

// Whether `path` is the trash folder of this user at the mount point of its
// own volume (a folder holding the mount point's trash must not be moved
// into it).
bool IsVolumeTrash(const char* path);

// The "Path=" value for an absolute path: every byte but ASCII letters,
// digits, "-", ".", "_", "~" and "/" as %XX.
std::string TrashPathEncode(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_TRASH_H_
