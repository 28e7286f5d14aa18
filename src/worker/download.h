// Download: carries out a server change on the local side. The cheap ways
// come first (a server echo, a fast merge of an object that already is the
// server's version, a merge after a content check, a copy of the content
// found on disk), then the resumable exchange with the server, the check of
// the body it sends (whole or a delta) by MD4, the conflict test, and the
// move into place.
//
// Called by the worker's loop (through its DownloadRemote), by the fuzz
// harness, a benchmark and tests, on the worker's thread, or on a test's
// thread while that worker does not run. It takes no lock of its own: the
// event queue, the registry, the connection's pool, the databases and the
// user-interface notifier take theirs inside each call (worker.h gives the
// order). While the server answers, the MD4 of the local file may be read on
// a helper thread of its own (BasisMd4), which takes no lock and is stopped
// and joined before DownloadRemote returns.
//
// Owns the MD4 of the basis read for the event in hand and the identity of
// the local object its conflict test let stand; both last for one download.
// Uses the removal (removal.h) for the moves into the recycle folder and for
// a server object found removed; the removal must outlive it.
//
// A new file is always made in the working folder and moved onto the user's
// path only after the conflict test and a re-check that the local object did
// not change since that test.
//
// Log component "worker_debug".
#ifndef WORKER_DOWNLOAD_H_
#define WORKER_DOWNLOAD_H_

#include "foundation/file_identity.h"
#include "foundation/file_op.h"
#include "foundation/temp_file.h"
#include "foundation/ustring.h"
#include "protocol/pobject.h"
#include "session/db_file_info.h"
#include "session/event.h"
#include "transport/error_code.h"
#include "worker/basis_md4.h"
#include "worker/conflict_aside.h"
#include "worker/operation.h"

class Removal;

class Download : public Operation {
 public:
  Download(const OperationEnv& env, Removal& removal);
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // The operation: ERR_OK when the server's version is in place and
  // recorded, or when nothing was to be done (filtered, an echo, a forced
  // download of an unchanged file, a name the local file system refuses:
  // the user interface is told); ERR_INT to try again (an interrupted or
  // resumable exchange, a local object changed meanwhile); another negative
  // code when it failed. A change that cannot be put in place now is marked
  // pending (Operation::KeepPending) beside its code. A pulled change at or
  // below a mount point whose volume is away is held in the event database
  // (away_hold.h) and gives ERR_OK: nothing on disk is touched; ERR_SYS when
  // it cannot be held.
  ErrorCode DownloadRemote();

  // What became of a local copy of the event's content.
  enum class LocalCopy {
    kPlaced,     // found on disk (recycle folder, then the session), put in place and recorded
    kNone,       // no usable copy: the content comes from the server
    kNotPlaced,  // a copy is at hand (left in the recycle folder) but could not be
                 // put in place; the change is kept pending (KeepPending)
  };
  // Puts the event's content in place from a copy found on disk by its
  // hash, under the same conflict test as a download's.
  LocalCopy PrepareFileFromLocal();

  // What became of a downloaded file: put in place (code 0), its final
  // name refused by the local file system (code 0: nothing to retry), or
  // not put in place (a negative ERR_* code; when the folder refused the
  // move, the body is left in the recycle folder for the next attempt and
  // the change is kept pending).
  struct FilePlaced {
    enum class Kind { kPlaced, kNameRefused, kFailed };
    Kind kind;
    ErrorCode code;
  };
  // Checks the reply's body (PrepareDownloadFile), sets its time, runs the
  // conflict test and moves the new file onto the event's path. `signature`
  // gets the new content's signature.
  FilePlaced ProcessDownloadFile(PObject& reply, TempFile& signature);

  // The conflict test's verdict on the local object (the download's basis).
  // Its own type: the verdicts once shared numbers with the daemon codes.
  enum class Verdict {
    kUnchanged,      // as recorded (or neither record nor local object)
    kConflict,       // differs from its record and from the server's version
    kAlreadyServer,  // already the server's version (same MD4, or both folders)
    kVanished,       // recorded, but gone locally
    kUnreadable,     // its MD4 cannot be computed
  };
  // The local object `local` with its record against the reply's version.
  Verdict TestDownloadConflict(const FILE_INFO& local, const DBFileInfo& record, const PObject& reply);

  // The outcome of the final move of a download. Never a daemon code: a
  // failed move once read as ERR_INT ("changed meanwhile") and cost one
  // body per attempt.
  enum class Replace {
    kDone,
    kChangedMeanwhile,  // the local object changed after the conflict test
    kNameRefused,       // the local file system refuses the name
    kFailed,            // the folder or file system refused the move
  };

  // The MD4 of the event's local file as read by the merge check, or on a
  // helper thread while the server answers: the conflict test takes it
  // while the file is still the one read. Empty between downloads.
  BasisMd4& basis_md4() { return basis_md4_; }

 private:
  // ---- The cheap ways (download_merge.cpp) ----
  // Whether `ev` describes exactly the recorded local object, so that only
  // the record's sync ids move on: kUndecided when the look at the local
  // object was broken off (LocalCheck::kUnknown).
  enum class FakeEvent { kNo, kYes, kUndecided };
  FakeEvent IsDownloadRemoteFakeEvent(const Event& ev, const FILE_INFO& local, const DBFileInfo& record);
  // 0 when the local object already holds the event's content and its
  // record was rewritten; -2 when it holds it and the record was refused
  // (kept pending: Operation::RecordNotWritten); -1 otherwise.
  int MergeEvent();

  // ---- The body (download_body.cpp) ----
  // Checks a received body (delta or whole) by MD4; `file` gets the path of
  // the new content (the full path when the local file already is it).
  ErrorCode PrepareDownloadFile(const PObject& reply, ustring& file, TempFile& signature);
  // 0 local file already is the content; ERR_INT after a conflict rename or
  // when the local file vanished; ERR_SYS otherwise.
  ErrorCode HandleDownloadPatchError(const PObject& reply);

  // ---- Into place (download_place.cpp) ----
  // Makes the folder at full_path once the conflict test let the download
  // go on, and sets its time; ERR_OK or a negative code.
  ErrorCode ProcessDownloadDirectory(PObject& reply);
  // Sets the time the reply names on `path`; 0 (a time that cannot be set
  // does not fail the download).
  int UpdateModifyTime(const ustring& path, const PObject& reply);
  // Rounds the reply's time down to even seconds (an MS-DOS session).
  void AdjustMtimeForMSDOS(PObject& reply);
  // Moves the worker's `new_path` onto full_path only while the local
  // object is still as HandleDownloadConflict left it, looked at for the
  // last time under the rename mutex right before the rename
  // (worker_fs::PlaceIfUnchanged: without replacing when it left nothing
  // there; across file systems by a flushed copy made first). `err` gets
  // the errno of a failed move when one is known, else 0.
  Replace ReplaceLocal(const ustring& new_path, int& err);
  // The reason told to the user interface for a move that failed with
  // `err` (0 when unknown).
  static const char* NotPlacedReason(int err);
  // The download met a full local disk (its body, the rebuild or the
  // signature in the working folder): its body and resume cache are
  // dropped, and the change is kept pending (KeepPending) with
  // ERR_LOCAL_DISKFULL, which it returns. Never a bad body: no count
  // toward asking for the body whole.
  ErrorCode WaitForRoom();
  // Whether any record lies directly in the folder `path`: 1 if so, 0 if
  // none, -1 when the records cannot be read (logged).
  int RecordsBelow(const ustring& path);

  // ---- The conflict (download_conflict.cpp) ----
  // Moves a conflicting or type-jumping local object out of the way and
  // keeps its identity for the re-check before the final rename; 0 when the
  // download may go on, else a negative ERR_* code.
  ErrorCode HandleDownloadConflict(const PObject& reply);
  // MoveAside of the local object the conflict test looked at (`looked_at`,
  // taken before it), logging when another object stands there now.
  Aside SetAside(const FileIdentity& looked_at);

  Removal& removal_;
  // See basis_md4().
  BasisMd4 basis_md4_;
  // The local object's identity taken by HandleDownloadConflict (never
  // taken when it did not let the download go on), compared again right
  // before the final rename of a download.
  FileIdentity checked_local_;
};

#endif  // WORKER_DOWNLOAD_H_
