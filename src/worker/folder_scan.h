// FolderScan: the operation that turns a folder event into per-path events
// in the queue. Four kinds of folder event come to it:
//  - an expansion (a folder created or moved in locally): an upload event
//    for every file and folder below it, except files as recorded
//    (folder_expand.cpp);
//  - a rescan: the folder's tree on disk compared with its records, an
//    upload, local remove or download event for every difference
//    (rescan.cpp);
//  - a subfolder-rescan event, and the two expansions a removal asks for
//    (DeleteExpansions): one level of a folder compared with its records,
//    or server removes of the records below a folder
//    (delete_expansion.cpp);
//  - after a subfolder-rescan event is done, the folder's own event.
// What it decides goes into the event queue through the event generator
// (queue_sink.cpp). A rescan or expansion queues at most one pass of
// env.rescan_batch decisions, then a continuation of itself behind the
// session's events (EventManager::ContinueRescan).
//
// Threads: the worker's thread alone (or a test's while that worker does
// not run). It takes no lock of its own; the event queue, the generator and
// the event database take theirs inside each call (worker.h gives the
// order). It owns nothing beyond the environment's references: every pass
// lists and compares afresh.
//
// Results: ERR_OK done; ERR_INT interrupted (the abort flag) or failed (a
// listing or the records could not be read). The DeleteExpansions ones:
// 0 done, -1 interrupted or failed. What was queued before an interruption
// stays queued.
#ifndef WORKER_FOLDER_SCAN_H_
#define WORKER_FOLDER_SCAN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/ustring.h"
#include "platform/fs_type.h"
#include "session/file_list.h"
#include "session/mount_points.h"
#include "transport/error_code.h"
#include "worker/local_check.h"
#include "worker/operation.h"

class CompareSink;
struct RescanBatch;

class FolderScan : public Operation, public DeleteExpansions {
 public:
  explicit FolderScan(const OperationEnv& env) : Operation(env) {}
  FolderScan(const FolderScan&) = delete;
  FolderScan& operator=(const FolderScan&) = delete;

  // ---- The entry points, for the event in hand ----
  // Expands the created or moved folder: an upload event for each entry
  // below it, in sorted order, one pass at a time.
  ErrorCode Expand();
  // One pass of the rescan in hand (RescanPass), then the memory it used
  // is given back. A kept mount point at or below the rescanned folder
  // whose volume is found moved along with a folder above it is forgotten
  // first (its old path is then a folder like any other).
  ErrorCode Rescan();
  // A subfolder-rescan event: the local one-level comparison, the server
  // removes below the folder, or both, as its bits say.
  ErrorCode ExpandDeleteEvent();
  // After a subfolder-rescan event is done: queues the folder's own event
  // (a bare folder event again; with the _STAT bits an upload when the
  // folder is present, a download when it is not, except after the user's
  // delete of the folder: then its remove, behind what waits below it).
  void CreateDirSelfEvent();

  // ---- DeleteExpansions; 0 done, -1 interrupted or failed ----
  // One level of a local folder against the records directly below `path`;
  // when the folder is on disk (deleted and made again, or never deleted),
  // RemovesBelow as well.
  int ExpandLocalDeleteEvent(const ustring& path) override;
  // Server removes of the records directly below `path` whose sync id is at
  // most `sync_id`, in the event's session.
  int ExpandServerDeleteEvent(const ustring& path, uint64_t sync_id) override;

  // ---- The one-level comparison's parts ----
  // The comparison of a folder's listings (compare_file_list.h), pushing
  // into the event queue. `unlisted`: folders, relative to `root`, whose
  // listing failed; nothing at or below them is compared. With `batch`,
  // only the decisions of that pass (walk.h). 0, or -1 when aborted.
  int CompareFileList(const ustring& root, const FileList& fs_list, const FileList& db_list, bool do_merge,
                      const std::vector<ustring>& unlisted = {}, RescanBatch* batch = nullptr);
  // Result of BuildLocalFileListWithoutResursive. Only kListed lets the
  // caller compare: an unreadable folder read as empty would turn every
  // record below it into a remove.
  enum class LocalListing {
    kListed,      // `flist` holds the folder's entries (a folder that is gone, or no folder, lists empty)
    kUnreadable,  // the folder is there but cannot be listed whole (no permission, a read error): `flist` says nothing
    kAborted,     // the abort flag was raised
  };
  // One level of a local folder, times and sizes, without the working
  // folder.
  LocalListing BuildLocalFileListWithoutResursive(const ustring& path, FileList& flist);
  // The records below the entries of the folder `path` whose object is
  // gone from disk, at every depth, each a local remove (as a rescan
  // without merge decides it; a gone folder's remove covers what lies
  // below it). Only folders both on disk and recorded are listed, with the
  // rescan's guards (a folder that cannot be listed, or lists nothing while
  // records lie in it, keeps its records). The deletes the pending-event
  // tree pruned under the folder's delete are not lost when the folder
  // comes back. 0, or -1 when aborted or a listing failed.
  int RemovesBelow(const ustring& path);

  // A local remove of `path` in the event's session (event_generator.h).
  void PushRemoveEvent(const ustring& path, bool is_dir);

 private:
  // One pass of the rescan in hand.
  ErrorCode RescanPass();
  // A rescan of the session folder, at its first pass (the start-up
  // rescan among them): the copy temporaries an earlier run left in the
  // recycle folder, which no scan lists, are removed (those of this run
  // stay: a move may be making one).
  void RemoveStaleRecycleCopies();
  // The volumes mounted now over recorded folders at or below `path` that
  // are not kept mount points (mounted while the daemon was stopped, or
  // over a folder while it runs): each becomes a kept mount point, and in
  // the same transaction the records below it that the volume does not
  // hold as recorded (CoveredAsRecorded) become the bare folder's
  // (kept_mounts::KeepOver). They were written for the folder
  // the volume now covers: the volume's object at such a name is then met
  // as any object at a hidden record's name (it goes up under a conflict
  // name), and no upload replaces the server's version. One read of the
  // mount table; the records below a mount found are listed and each
  // object stat'ed (read only when size and time match but do not
  // vouch). ERR_OK, or ERR_INT when a read was broken off or the database
  // failed (nothing kept: the pass compares nothing then).
  // (covering_volumes.cpp, as is CoveredAsRecorded)
  ErrorCode KeepCoveringVolumes(FileEventDB& db, const ustring& path);
  // Whether the volume's object at the session path `path` is the one its
  // record (a folder with `is_dir`) describes: the same kind and, for a
  // file, the same size and time and content (LocalState::AsRecorded).
  // kModified also when it is missing or cannot be read; kUnknown when the
  // abort word broke a read off. `times`: how the volume keeps its files'
  // times.
  LocalCheck CoveredAsRecorded(FileEventDB& db, const ustring& path, bool is_dir, platform::TimeKeeping times);
  // The session's kept mount points and their states now (none when they
  // cannot be read: logged).
  std::vector<mount_points::Kept> KeptMountPoints(FileEventDB& db) const;
  // CreateDirSelfEvent for a local folder delete that waited on work below
  // it, the folder gone: when the folder has a record, its local remove
  // with F_AFTER_CONTENTS (handed out once nothing is pending below it, as
  // a plain remove); nothing otherwise.
  void LookAgainAtLocalDelete();
  // The expansion's test: true when the file at `full` (session path
  // `path`) is a recorded file its upload would find unchanged by the weak
  // check (size and time, which vouch for it, and the signature in place)
  // and would neither rename nor hash. Such a file is left out of an expansion: the folder a download
  // makes is expanded after its files are in place, and each would
  // otherwise go through a whole event that sends nothing. `kept`: the
  // pass's kept mount points and their states (read once, at its first
  // recorded file), by which the gate judges each file.
  bool AsRecorded(const ustring& full, const ustring& path, std::optional<std::vector<mount_points::Kept>>& kept);
  // Queues the continuation of a filled pass of a rescan or an expansion
  // (`what` names it in the INFO line): the event in hand resuming after
  // the pass's last path.
  void QueueRest(const char* what, const ustring& path, const RescanBatch& pass);
  // The sink behind the comparisons: decisions go into the event queue;
  // with `batch`, only those of that pass.
  std::unique_ptr<CompareSink> QueueSinkFor(RescanBatch* batch);
  // The session-level pushes for the event's session (event_generator.h).
  void PushUploadEvent(const ustring& path, bool is_dir);
  void PushDownloadEvent(const ustring& path, bool is_dir);
};

#endif  // WORKER_FOLDER_SCAN_H_
