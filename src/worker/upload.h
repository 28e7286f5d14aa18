// Upload: carries a local create or modify of the event in hand to the
// server ("upload", or "resume_upload" for a large file) and records the
// accepted version.
//
// The worker builds one and calls UploadLocal for each local event that is
// not a remove; a test calls it, or its steps below, while that worker does
// not run. Everything runs on that one thread.
//
// Locks: none of its own. It records the transfer in the current-work record
// (worker_state_lock, taken and released there) and calls the event database,
// the filter database, the event queue (through the generator) and the
// connection's pool, each of which takes and releases its own lock inside
// the call; it never holds two.
//
// Owns the identity of the whole-file body it last read (see
// upload_body_identity); the request, its signature and delta files belong
// to the Transfer's resume cache once the request is resumable.
//
// Results are daemon codes (ErrorCode): ERR_OK done or nothing to do, ERR_INT
// to try again (the file changed while it was read, the server lost the
// base, a conflict rename: the object set aside loses the path's records),
// ERR_SYS a local failure, ERR_LOCKED_FILE with the change kept pending for
// a file that cannot be read, or the server's or the transport's code.
#ifndef WORKER_UPLOAD_H_
#define WORKER_UPLOAD_H_

#include "foundation/file_identity.h"
#include "foundation/file_op.h"
#include "foundation/temp_file.h"
#include "foundation/ustring.h"
#include "protocol/pobject.h"
#include "session/db_file_info.h"
#include "transport/error_code.h"
#include "worker/filter_verdict.h"
#include "worker/interruption.h"
#include "worker/operation.h"

class Upload : public Operation {
 public:
  // The upload marks its transfer (W_TYPE_UPLOAD) in the environment's
  // current-work record.
  explicit Upload(const OperationEnv& env);
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // The upload of the event in hand: tests, builds or resumes the request,
  // sends it and commits the reply. An object of the other kind than the
  // path's record has the recorded one removed on the server first
  // (RemoteRemove) and goes up as new. An object at the name of a record
  // whose object waits on the other side of a kept mount point goes up
  // under a conflict name instead (SetAsideBesideHidden); one read while
  // the mount state changed is given back (ERR_INT).
  ErrorCode UploadLocal();
  // A file that cannot be read (no permission, a lock held by another
  // program): kept pending (Operation::KeepPending) with ERR_LOCKED_FILE.
  ErrorCode KeepUnreadablePending();

  // Carry out for a name the server can hold (an empty name too); finish
  // after the local entry was renamed (blank at either end, "." at the
  // end); fail with ERR_SYS when that rename failed.
  FilterVerdict TestBaseNameConflict(const ustring& base_name);
  // True when `request` carries nothing new but perhaps its "mtime".
  bool IsUploadLocalFakeRequest(const DBFileInfo& record, const PObject& request);
  // After an accepted upload: queues a local remove when the file is gone.
  // 0, or -1 when it cannot be examined.
  int CheckLocalModification(const PObject& request, const PObject& reply);

  // ---- The file block (upload_file_block.cpp) ----
  // Fills request "file": a reference, a delta against the record's
  // signature, or the whole file, with MD4 and a new signature in
  // `sign_file` from one read. 0, ERR_SYS, or ERR_INT when the file changed
  // while it was read or the weak check was undecided (a content check
  // broken off). Records the file's identity at the read's start in
  // upload_body_identity, and how the content was taken (the record's mark
  // after the upload) in the transfer's upload_taken.
  ErrorCode PrepareFileBlock(PObject& request, TempFile& sign_file);
  // Fills request "mtime"; 0.
  int PrepareMtime(const FILE_INFO& info, const DBFileInfo& record, PObject& request);

 private:
  // True when there is nothing to upload: the file vanished, or it is
  // neither a file nor a folder (notify_event_type NOTIFY_FILTERED).
  bool IsUploadLocalFakeEvent(const FILE_INFO& info, const DBFileInfo& record);
  // The object at the path is not its record's: the gate answered `gate`
  // kHidden (the record's object is on the side of the mount point not
  // there now). It never goes up over that object: it is set aside under
  // a conflict name (MoveAside; `looked_at` taken before its look), from
  // where it goes up as new, and the server's object keeps the name. The
  // record `record` keeps it too, but for a file of the folder a mounted
  // volume covers: the server's version then comes down onto the volume
  // in its place (HoldServerVersionInPlace). ERR_OK, or ERR_SYS when it
  // could not be renamed or the server's version cannot be held.
  ErrorCode SetAsideBesideHidden(const mount_points::Standing& gate, const DBFileInfo& record,
                                 const FileIdentity& looked_at);
  // The volume's object at the path, below the kept mount point of `gate`
  // (mounted), is about to go aside under a conflict name, and no pull
  // brings the server's object at its name down again: the record there,
  // `record`, was the folder's the volume covers, or there is none (the
  // objects of a volume given up stay on the server, no longer recorded).
  // Before the rename, the record goes and the server's version is held
  // for the volume in its place (FileEventDB::holdServerVersionInPlace):
  // the look queues it, and the download puts it at the name and records
  // it as the volume's; a stop at any moment loses neither. 0 held; 1
  // nothing held (no database, or nothing pulled yet: the first pull
  // brings the server's object); -1 when it cannot be held (logged).
  int HoldServerVersionInPlace(const mount_points::Standing& gate, const DBFileInfo& record);
  // Removes the stored signature of the current path (the record's
  // `signaturePath`), so that its next upload goes whole. `why` ends the
  // warning logged.
  void DropStoredSignature(const char* why);

  // The whole-file body's identity when its first read began (invalid when
  // the request sends no whole file); compared after the server accepted it.
  FileIdentity upload_body_identity;
};

#endif  // WORKER_UPLOAD_H_
