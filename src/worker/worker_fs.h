// Small file-system steps of the download and recycle paths.
#ifndef WORKER_WORKER_FS_H_
#define WORKER_WORKER_FS_H_

#include <cstdint>
#include <functional>

#include "foundation/copy_across.h"
#include "foundation/file_identity.h"
#include "foundation/ustring.h"

namespace worker_fs {

// Whether `hash` is an MD4 as the event database stores it: exactly 32
// lower-case hexadecimal digits. Anything else never reaches a lookup.
bool IsMd4Hex(const ustring& hash);

// The path up to its last "/" ("" when there is none).
ustring ParentOf(const ustring& path);

// Flushes the file or folder at `path` to the disk. 0, or -1.
int SyncPath(const ustring& path, bool is_folder);

// Moves `from` onto the entry `name` of the open folder `dir_fd` (the
// recycle folder as SessionFolders opened it: a link put at its path since
// cannot redirect the move) only when nothing is there, under the file
// layer's rename mutex, then flushes that folder. `may_move`, when given,
// is asked under the rename mutex right before the rename: false moves
// nothing (ECANCELED). 0, or the errno value (EEXIST when `name` is taken,
// EXDEV across file systems).
int RenameIntoSynced(const ustring& from, int dir_fd, const char* name,
                     const std::function<bool()>& may_move = nullptr);

// A regular file onto the entry `name` of the open folder `dir_fd` across
// file systems: CopyAcross into that folder with `steps`, moved without
// replacing, then the source removed. Under the rename mutex, from the
// look before the copy's move to the removal, the source is looked at
// (before the move and once more right before it is removed) against its
// identity before the copy began: a source changed since (a save) stays
// and the copy goes. 0, or the errno value (EINVAL: not a regular file;
// EEXIST when `name` is taken; ECANCELED when the source changed, or when
// `may_move`, asked under the rename mutex once the copy is whole, says
// no); on failure nothing of the copy is left and `from` stays.
// `before_source_look`, when set, runs under the rename mutex once the copy
// stands at `name`, right before the source's last look (tests).
int MoveFileAcrossInto(const ustring& from, int dir_fd, const char* name, const CopyAcrossSteps& steps,
                       const std::function<bool()>& may_move = nullptr,
                       const std::function<void()>& before_source_look = nullptr);

// Removes each copy temporary (copy_across.h) directly in the open folder
// `dir_fd` that an earlier run left: RemoveStaleCopyTemporary with
// `started_ns`. `removed`, when set, hears the name of each one removed.
// The folder is listed through a descriptor of its own; `dir_fd` stays open.
void RemoveStaleCopies(int dir_fd, int64_t started_ns, const std::function<void(const char*)>& removed);

// What PlaceIfUnchanged did.
enum class Placed {
  kDone,              // the new file stands at the path; its source is gone
  kChangedMeanwhile,  // the path no longer holds what was expected: nothing moved
  kFailed,            // the move failed (errno value in *err)
};

// Moves the worker's own file `from` onto the path `to` of session
// `sess_id`, only while `to` still holds what `expected` saw
// (FileIdentity::Unchanged): a file, which the move replaces, or nothing,
// when the move takes the name only while it is free. `to` is looked at
// for the last time under the own-changes act and the file layer's rename
// mutex, right before the rename: nothing the daemon does comes between,
// and a save of the user's seen there is never replaced.
//
// On another file system than `from` (EXDEV), the body is first copied
// beside `to` (CopyAcross with `steps`, under no lock; its temporary is
// registered as OwnChanges::Staged), and that copy is what the locked step
// moves; a copy the step refuses is dropped. `before_last_look`, when set,
// runs right before the locks are taken (tests). The rename is the
// session's own act (OwnChanges::Act). `from` is removed once the file is
// in place, and left otherwise.
Placed PlaceIfUnchanged(uint64_t sess_id, const ustring& from, const ustring& to, const FileIdentity& expected,
                        const CopyAcrossSteps& steps, const std::function<void()>& before_last_look, int* err);

// Sets the modification time of the file `path` of session `sess_id` in
// place (FSUTime), as the session's own act: the watcher does not report
// it back while the file stays as left. 0 or -1.
int SetOwnTime(uint64_t sess_id, const ustring& path, long mtime);

}  // namespace worker_fs

#endif  // WORKER_WORKER_FS_H_
