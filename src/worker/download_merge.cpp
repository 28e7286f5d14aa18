// The download's cheap ways: an event that only moves the record's sync ids
// on (the local object already is the recorded one the server describes),
// and a merge of a local object whose content is found to be the server's.
#include <ctime>

#include "delta/simple_file_reader.h"
#include "session/file_event_db.h"
#include "worker/download.h"
#include "worker/record_vouch.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

Download::FakeEvent Download::IsDownloadRemoteFakeEvent(const Event& ev, const FILE_INFO& local,
                                                        const DBFileInfo& record) {
  if (record.syncID == 0 || ev.m_sync_id == MAX_SYNC_ID || !local.isExist) return FakeEvent::kNo;
  const LocalCheck check = Local().LocallyModified(local, record, "");
  if (check == LocalCheck::kUnknown) return FakeEvent::kUndecided;
  if (check == LocalCheck::kModified) return FakeEvent::kNo;
  const bool same = ev.isDir() ? record.fileType != 0 && ev.m_time == record.fileModTime
                               : record.fileType == 0 && ev.m_data_size == record.fileSize &&
                                     ev.m_data_hash == record.fileCheckSum && ev.m_time == record.fileModTime;
  return same ? FakeEvent::kYes : FakeEvent::kNo;
}

int Download::MergeEvent() {
  const Event ev = context_.current_event;
  TempFile sign(GetSignDirectory());
  time_t read_start = 0;  // when the read that signed the local file began
  FILE_INFO local;
  if (GetFilesystemInfo(local) < 0) return -1;
  if (!local.isExist) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): MergeEvent: missing local file, merge failed\n");
    return -1;
  }
  if (local.type == FT_DIR) {
    if (ev.isFile()) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): MergeEvent: type different 1\n");
      return -1;
    }
    WORKER_LOG(L_INFO, "[INFO] worker(%d): MergeEvent: both sides are folders and ea not change.\n");
  } else {
    if (ev.isDir()) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): MergeEvent: type different 2\n");
      return -1;
    }
    if (local.size != ev.m_data_size) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): MergeEvent: local file is different in size, merge failed\n");
      return -1;
    }
    // A file as its record describes it holds the recorded content, and the
    // server names another: no read can make this merge succeed. Declined
    // unread, the file is hashed while the server answers instead, and the
    // conflict test after the transfer still finds an edit this look misses.
    // An undecided look declines nothing: the read below decides.
    const DBFileInfo& record = context_.database_record;
    if (record.syncID != 0 && record.fileType == 0 && record.fileCheckSum != ev.m_data_hash &&
        Local().LocallyModified(local, record, "") == LocalCheck::kAsRecorded) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): MergeEvent: local file is as recorded, server's hash differs, merge failed\n");
      return -1;
    }
    ustring md4;
    const BasisMd4::ReadStart start = BasisMd4::Begin(GetFullPath());
    if (Local().CalculateMD4(GetFullPath(), md4) != 0) return -1;
    // A declined merge is followed by a download whose conflict test needs
    // this same digest: kept, it spares that test a read of the file.
    basis_md4_.Keep(GetFullPath(), start, md4);
    if (md4 != ev.m_data_hash) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): MergeEvent: local file is different in hash, merge failed\n");
      return -1;
    }
    // The record needs the signature only of a merged file: a declined merge,
    // the common case, spends no time on one. Its read takes the MD4 again,
    // so that what is signed is the content that was compared.
    if (sign.create() != 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): MergeEvent: failed to create temp file'\n");
      return -1;
    }
    ustring signed_md4;
    read_start = time(nullptr);
    SimpleFileReader reader;
    reader.setAbortFlag(&abort_flag_);
    reader.setFile(GetFullPath());
    reader.setSignature(sign.getPath(), 2048, 8);
    reader.setHashString(signed_md4);
    if (reader.readFile() < 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): MergeEvent: failed to read '%s'\n", GetFullPath().c_str_utf8());
      return -1;
    }
    if (signed_md4 != ev.m_data_hash) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): MergeEvent: local file is different in hash, merge failed\n");
      return -1;
    }
  }
  uint32_t mtime = ev.m_time != 0 ? ev.m_time : local.mtime;
  if (context_.root_entry.isMSDOS) mtime &= ~1u;
  // The record's content was read from the file; when its time is set here
  // too, that setting is what later writes change.
  RecordTaken taken = record_vouch::Read(read_start);
  if (mtime != local.mtime) {
    const time_t placing = time(nullptr);
    if (worker_fs::SetOwnTime(ev.m_sess_id, GetFullPath(), mtime) < 0) {
      WORKER_LOG(L_WARNING, "[WARNING] worker(%d): MergeEvent: failed to set modified time\n");
      taken = RecordTaken();  // the time the record keeps is not the file's
    } else {
      taken = record_vouch::Placed(placing, time(nullptr), mtime, TimesHere());
    }
  }
  DBFileInfo rec = Records::EventRecord(ev);
  rec.fileModTime = mtime;
  if (!ev.isDir()) rec.taken = taken;
  rec.macHash = ev.m_mac_attr_hash;
  rec.signaturePath = ev.isDir() ? ustring() : sign.getPath();
  if (Rows().CommitRecord(rec) != 0) {
    (void)RecordNotWritten();
    return -2;
  }
  return 0;
}
