// The download's local copy: the event's content found on disk by its hash
// (a recycled file first, then a recorded file of the session), checked by
// MD4 and put in place under the same conflict test as a download's, so
// that no body need come from the server.
#include <ctime>

#include "delta/simple_file_reader.h"
#include "session/file_event_db.h"
#include "session/session_path.h"
#include "transport/error_code.h"
#include "worker/download.h"
#include "worker/record_vouch.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

}  // namespace

Download::LocalCopy Download::PrepareFileFromLocal() {
  const Event& ev = context_.current_event;
  TempFile copy(GetWorkingDirectory());
  TempFile sign(GetSignDirectory());
  SimpleFileReader reader;
  uint32_t mtime = ev.m_time;

  FileEventDB* db = GetEventDatabase();
  if (db == nullptr) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): PreparFileFromLocal: missing databasehandle\n");
    return LocalCopy::kNone;
  }
  // Only a well-formed MD4 is looked up: anything else is not a content
  // hash (a folder's empty one, or text a server made up).
  if (!worker_fs::IsMd4Hex(ev.m_data_hash)) return LocalCopy::kNone;
  ustring found;
  ustring source;
  ustring dest;
  bool from_recycle = db->getFilePathByHashFromRecycle(ev.m_data_hash, ev.m_mac_attr_hash, found) == 1;
  if (from_recycle && !IsRecycleItemPath(found)) {
    // A damaged row: joined to the recycle folder it could name a file of
    // the session or one outside it, which would be moved onto the path.
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Invalid recycle record '%s', not used.\n", found.c_str_utf8());
    from_recycle = false;
  }
  const bool from_folder = !from_recycle && db->getFilePathByHash(ev.m_data_hash, ev.m_mac_attr_hash, found) == 1;
  if (!from_recycle && !from_folder) return LocalCopy::kNone;
  // The copy below is made in the working folder, a recycled file taken
  // from the recycle folder: both real folders of the session right now.
  // Looked at only once a local source exists, as most downloads have none.
  if (Folders().Ensure() != 0) return LocalCopy::kNone;
  if (from_recycle) {
    source = GetRecycleBinDir() + found;
    dest = source;
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Copy file from recycle bin '%s'\n", found.c_str_utf8());
  } else {
    source = GetLocalWatch() + found;
    if (copy.create() != 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): PreparFileFromLocal: Failed to create temp file.\n");
      return LocalCopy::kNone;
    }
    dest = copy.getPath();
    reader.setCopyFile(dest);
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Copy file from syncfolder '%s'.\n", found.c_str_utf8());
  }
  if (sign.create() != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): PreparFileFromLocal: Failed to create temp signature file.\n");
    return LocalCopy::kNone;
  }
  ustring md4;
  reader.setAbortFlag(&abort_flag_);
  reader.setFile(source);
  reader.setSignature(sign.getPath(), 2048, 8);
  reader.setHashString(md4);
  env_.hooks.OnBeforeLocalBuild();
  const int rc = reader.readFile();
  if (rc < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): PreparFileFromLocal: Failed to prepare file [%d].\n", rc);
    return LocalCopy::kNone;
  }
  if (md4 != ev.m_data_hash) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): PreparFileFromLocal: File locally modification, can not use local copy.\n");
    return LocalCopy::kNone;
  }
  if (context_.root_entry.isMSDOS) mtime &= ~1u;
  const time_t placing = time(nullptr);
  (void)FSUTime(dest, mtime, mtime);  // the record keeps the server's time either way
  if (!from_recycle && worker_fs::SyncPath(dest, false) != 0) return LocalCopy::kNone;

  // The path may hold a local edit or a never-synced file: the same
  // conflict test as a download's protects it.
  PObject as_reply;
  as_reply["is_dir"] = 0ull;
  as_reply["file"]["size"] = static_cast<ull>(ev.m_data_size);
  as_reply["file"]["hash"] = ev.m_data_hash;
  if (HandleDownloadConflict(as_reply) != ERR_OK) return LocalCopy::kNone;
  // The folders on the way, as for a body from the server: a folder the
  // user removed since (with the server's change below it still owed) is
  // made again, else the copy could never be put in place.
  if (FSMKDir(worker_fs::ParentOf(GetFullPath()), true) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): PreparFileFromLocal: Cannot create parent directory of '%s'\n",
               GetFullPath().c_str_utf8());
    return LocalCopy::kNone;
  }
  int err = 0;
  const Replace moved = ReplaceLocal(dest, err);
  if (moved != Replace::kDone) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): PreparFileFromLocal: Cannot rename from %s -> %s\n", dest.c_str_utf8(),
               GetFullPath().c_str_utf8());
    // The copy kept from an earlier attempt stays where it is: a download
    // would only meet the same refusal, at the cost of another body.
    if (from_recycle && moved == Replace::kFailed) {
      (void)KeepPending(ERR_SYS, NotPlacedReason(err));
      return LocalCopy::kNotPlaced;
    }
    return LocalCopy::kNone;
  }
  const time_t placed = time(nullptr);
  if (from_recycle) Rows().RemoveRecycleRow(found);
  DBFileInfo rec = Records::EventRecord(ev);
  rec.signaturePath = sign.getPath();
  rec.fileModTime = mtime;
  rec.taken = record_vouch::Placed(placing, placed, mtime, TimesHere());
  if (Rows().CommitRecord(rec) == 0) return LocalCopy::kPlaced;
  // In place, not recorded: no body would fare better.
  (void)RecordNotWritten();
  return LocalCopy::kNotPlaced;
}
