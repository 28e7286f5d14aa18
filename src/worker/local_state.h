// LocalState: what the local side of the event in hand looks like now, as
// the worker's operations ask it: whether the local item differs from its
// record, the MD4 and the signature of a local file, whether a local folder
// holds anything its records do not describe, and the identity of a path
// taken for a later re-check.
//
// Built per use by the worker from its event context (Worker::Local), or by
// a test from its own paths; it holds references into the context and
// copies nothing. Called on the worker's thread only; it takes no lock of
// its own (the session's event database takes its own mutex inside each
// read). It reads the disk and the records and never writes either: every
// row the worker writes goes through Records. A check that earns a record
// its mark (AsRecorded) hands the mark to the place's `confirmed` hook,
// which the worker wires to Records.
#ifndef WORKER_LOCAL_STATE_H_
#define WORKER_LOCAL_STATE_H_

#include <atomic>
#include <functional>

#include "foundation/file_identity.h"
#include "foundation/file_op.h"
#include "foundation/temp_file.h"
#include "foundation/ustring.h"
#include "platform/fs_type.h"
#include "session/db_file_info.h"
#include "session/file_event_db.h"
#include "session/file_list.h"
#include "transport/error_code.h"
#include "worker/local_check.h"

class LocalState {
 public:
  // The event in hand's local side. The references are the event
  // context's and must outlive the LocalState.
  struct Place {
    const ustring& path;       // the event's path in the session ("/a/b")
    const ustring& full_path;  // its local path
    FileEventDB* event_db;     // the session's records; null when missing
    bool msdos;                // the session's volume keeps even seconds: times read are made even
    // How the file system of the event's object keeps its files' times
    // (volume_times::Under on the operation's gate answer), and that of
    // the session folder's, with the folder itself: LocalFolderChanged
    // judges each file below by the volume it is on.
    platform::TimeKeeping times;
    platform::TimeKeeping session_times;
    const ustring& session_folder;
    // Whether the path's name is on the force-hash list; asked only when
    // LocallyModified gets that far (a list test per call otherwise).
    // Empty: never.
    std::function<bool()> force_hash;
    // Takes the mark a check earned a file record (AsRecorded), to be kept
    // with it (FileEventDB::keepTaken). Empty: the marks are dropped.
    std::function<void(FileEventDB::Confirmed)> confirmed;
  };

  // What a file's record holds that judges a file found with its size and
  // time: from a records listing's attribute or from a whole record. The
  // referenced values must outlive it.
  struct RecordedFile {
    uint64_t size = 0;
    uint32_t mtime = 0;
    RecordTaken taken;
    // The record's MD4 and signature file, asked only when size and time
    // do not vouch: given, or else read by the record's id
    // (FileEventDB::checksumOf, signatureFileOf), as a listing has only
    // the id.
    const ustring* checksum = nullptr;
    const ustring* signature = nullptr;
    uint64_t record_id = 0;

    static RecordedFile Of(const DBFileInfo& r) {
      return {r.fileSize, r.fileModTime, r.taken, &r.fileCheckSum, &r.signaturePath, 0};
    }
    static RecordedFile Of(const FileList::Attribute& a) {
      return {a.size, a.mtime, a.taken, nullptr, nullptr, a.record_id};
    }
  };

  // `abort_flag` (the worker's abort word, polled by every read) must
  // outlive the LocalState; `worker_id` is quoted by the log lines.
  LocalState(const Place& place, const std::atomic<int>& abort_flag, int worker_id)
      : place_(place), abort_flag_(abort_flag), worker_id_(worker_id) {}

  // Whether the local item `info` differs from its record: a folder against
  // a file record or the reverse, a file's size or time, `hash` when not
  // empty, the file's MD4 when no hash is given and size and time do not
  // vouch for the file (record_vouch.h), or a name on the force-hash list
  // (kModified; so too when the MD4 had to decide and the file cannot be
  // read). Links and special files are always kAsRecorded. kUnknown when
  // the MD4 had to decide and the abort word broke its read off.
  LocalCheck LocallyModified(const FILE_INFO& info, const DBFileInfo& record, const ustring& hash) const;

  // 0 with the MD4 (hex) of the file at `path` in `md4`; -1 when it cannot
  // be read or the read was aborted.
  int CalculateMD4(const ustring& path, ustring& md4) const;

  // Writes the signature of the local file at full_path into `signature`
  // (already created); ERR_OK, or ERR_SYS when it cannot be read.
  ErrorCode SignLocal(TempFile& signature) const;

  // The one judgement of a file found with its record's size and time
  // (`path`: its session path; `full`: on disk; `times`: how the file
  // system it is on keeps times): kAsRecorded when they
  // vouch for it (record_vouch.h) or a read finds the record's MD4;
  // kModified when the content differs or cannot be read; kUnknown when
  // the abort word broke the read off. A record without a mark whose
  // signature vouches, or whose content a read that began after the file's
  // last second confirmed, hands the mark that now vouches to the place's
  // `confirmed` hook, so that the next check spares the read.
  LocalCheck AsRecorded(const ustring& path, const ustring& full, const RecordedFile& record,
                        platform::TimeKeeping times) const;

  // Whether the local folder at full_path holds anything its records below
  // the event's path do not describe: an entry without a record, a kind
  // that differs, a file whose size or time differs or, where size and time
  // do not vouch for it (record_vouch.h), whose MD4 differs, a subfolder
  // that cannot be listed or a path too long to sync (kModified; so too
  // when the records cannot be read, or a file whose MD4 had to decide
  // cannot be read). kUnknown when the abort word broke such a read off.
  LocalCheck LocalFolderChanged() const;

  // The identity of `path` now (lstat): an object, or nothing there. A
  // later stamp that is Unchanged() against it tells that nothing was
  // saved, made or removed at the path in between.
  static FileIdentity StampOf(const ustring& path) { return FileIdentity::Of(path); }

  // Whether the abort word is set: a read that failed was broken off.
  bool Aborted() const { return abort_flag_.load() != 0; }

 private:
  // The record's MD4 into `sum`: given, or read by its id. False when the
  // record is gone or cannot be read.
  bool RecordedSum(const RecordedFile& record, ustring& sum) const;
  // The mark `taken` earned by the record of `path`, found with the MD4
  // `checksum`, to the hook.
  void Confirm(const ustring& path, const RecordedFile& record, const ustring& checksum,
               const RecordTaken& taken) const;

  Place place_;
  const std::atomic<int>& abort_flag_;
  const int worker_id_;
};

#endif  // WORKER_LOCAL_STATE_H_
