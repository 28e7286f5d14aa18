// The download's move into place: the checked body's time, the conflict
// test, and the final move onto the user's path; a body the folder refuses
// waits in the recycle folder.
//
// A new file is always made in the working folder and moved onto the user's
// path only after the conflict test, and only while the path still holds
// what that test judged: looked at for the last time under the rename mutex
// right before the rename (worker_fs::PlaceIfUnchanged), on the same file
// system and across. A save seen there makes the download answer "changed
// meanwhile", and the conflict test runs again.
#include <cerrno>

#include "transport/error_code.h"
#include "worker/download.h"
#include "worker/removal.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

// Whether a rename failure is a name the local file system refuses.
bool NameRefused(int err) { return err == ENAMETOOLONG || err == EILSEQ; }

}  // namespace

Download::Replace Download::ReplaceLocal(const ustring& new_path, int& err) {
  err = 0;
  env_.hooks.OnBeforeReplace();
  // `new_path` lies in the working or recycle folder: it is taken only
  // while both are real, never from a link's target put in their place.
  if (Folders().Ensure() != 0) return Replace::kFailed;
  const ustring& full = GetFullPath();
  // A change seen now costs no copy across file systems; the look that
  // decides is the last one, right before the rename.
  worker_fs::Placed placed = worker_fs::Placed::kChangedMeanwhile;
  if (LocalState::StampOf(full).Unchanged(checked_local_)) {
    placed = worker_fs::PlaceIfUnchanged(context_.current_event.m_sess_id, new_path, full, checked_local_,
                                         CopySteps(), [this] { env_.hooks.OnBeforeLastLook(); }, &err);
  }
  switch (placed) {
    case worker_fs::Placed::kDone:
      return Replace::kDone;
    case worker_fs::Placed::kChangedMeanwhile:
      // Saved, made or removed since the conflict test: that test no longer
      // holds. The next attempt runs it again.
      WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Worker (%d): '%s' changed after the conflict test, retry\n",
                 GetId(), full.c_str_utf8());
      return Replace::kChangedMeanwhile;
    case worker_fs::Placed::kFailed:
      break;
  }
  return NameRefused(err) ? Replace::kNameRefused : Replace::kFailed;
}

const char* Download::NotPlacedReason(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "folder not writable";
    case EROFS:
      return "file system is read-only";
    case ENOSPC:
    case EDQUOT:
      return "local disk is full";
    default:
      return "cannot be moved into place";
  }
}

int Download::UpdateModifyTime(const ustring& path, const PObject& reply) {
  if (!reply.hasMember("mtime")) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): last motify time is not provided\n");
    return 0;
  }
  if (reply["mtime"]["refer"].asBool()) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): last motify time is not changed\n");
    return 0;
  }
  const uint32_t t = reply["mtime"]["mtime"].asUInt32();
  // A time that cannot be set is not worth failing the download.
  if (path == GetFullPath()) {
    (void)worker_fs::SetOwnTime(context_.current_event.m_sess_id, path, t);
  } else {
    (void)FSUTime(path, t, t);
  }
  return 0;
}

void Download::AdjustMtimeForMSDOS(PObject& reply) {
  const PObject& view = reply;
  const char* part = view.hasMember("mtime") ? "mtime" : view.hasMember("common_attribute") ? "common_attribute" : nullptr;
  if (part == nullptr) return;
  const uint32_t t = view[part]["mtime"].asUInt32() & ~1u;
  reply[part]["mtime"] = static_cast<ull>(t);
}

Download::FilePlaced Download::ProcessDownloadFile(PObject& reply, TempFile& signature) {
  using Kind = FilePlaced::Kind;
  const ustring& full = GetFullPath();
  ustring new_path;
  // Only the worker's own files are deleted: never the user's file itself.
  auto drop_new = [&] {
    if (!new_path.empty() && new_path != full) (void)FSRemove(new_path, false);
  };
  const ErrorCode r = PrepareDownloadFile(reply, new_path, signature);
  if (r != ERR_OK) {
    drop_new();
    return {Kind::kFailed, r};
  }
  const PObject& view = reply;
  if (new_path == full && view["file"]["refer"].asBool()) {
    // The server's content is the local file's: its time moves only when
    // the local file is as recorded, else an edit of the same size would
    // pass the weak check from then on and never be uploaded.
    FILE_INFO local;
    const LocalCheck check = GetFilesystemInfo(local) == 0 && local.isExist
                                 ? Local().LocallyModified(local, context_.database_record, "")
                                 : LocalCheck::kModified;
    if (check == LocalCheck::kUnknown) return {Kind::kFailed, GiveBackUndecided()};
    if (check == LocalCheck::kAsRecorded) UpdateModifyTime(new_path, reply);
  } else {
    UpdateModifyTime(new_path, reply);
  }
  if (new_path == full) return {Kind::kPlaced, ERR_OK};
  const ustring parent = worker_fs::ParentOf(full);
  if (const ErrorCode conflict = HandleDownloadConflict(reply); conflict != ERR_OK) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): ProcessDownloadFile: HandleDownloadConflict(%s) failed\n", full.c_str_utf8());
    drop_new();
    // ERR_INT: the local object changed since the test, which runs again.
    return {Kind::kFailed, conflict == ERR_INT ? ERR_INT : ERR_SYS};
  }
  if (FSMKDir(parent, true) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): DownloadRemote: Cannot create parent directory of '%s'\n", full.c_str_utf8());
    drop_new();
    return {Kind::kFailed, ERR_SYS};
  }
  if (worker_fs::SyncPath(new_path, false) != 0) {
    drop_new();
    return {Kind::kFailed, ERR_SYS};
  }
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): rename %s -> %s\n", new_path.c_str_utf8(), full.c_str_utf8());
  int err = 0;
  const Replace moved = ReplaceLocal(new_path, err);
  switch (moved) {
    case Replace::kDone:
      return {Kind::kPlaced, ERR_OK};
    case Replace::kChangedMeanwhile:
      drop_new();
      return {Kind::kFailed, ERR_INT};
    case Replace::kNameRefused:
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): DownloadRemote: Cannot rename from %s -> %s\n", new_path.c_str_utf8(),
                 full.c_str_utf8());
      drop_new();
      return {Kind::kNameRefused, ERR_OK};
    case Replace::kFailed:
      break;
  }
  WORKER_LOG(L_ERR, "[ERROR] worker(%d): DownloadRemote: Cannot rename from %s -> %s\n", new_path.c_str_utf8(),
             full.c_str_utf8());
  // The body is kept in the recycle folder, where the next attempt's local
  // copy finds it by its hash: the change waits for the folder, not for
  // another body.
  const ustring mac = view.hasMember("mac_attribute") ? view["mac_attribute"]["hash"].asString() : ustring();
  const int kept =
      removal_.moveFileToRecycleBin(new_path, view["file"]["size"].asUInt64(), view["file"]["hash"].asString(), mac);
  drop_new();
  if (kept == 0) (void)KeepPending(ERR_SYS, NotPlacedReason(err));
  return {Kind::kFailed, ERR_SYS};
}

ErrorCode Download::ProcessDownloadDirectory(PObject& reply) {
  const ErrorCode r = HandleDownloadConflict(reply);
  if (r != ERR_OK) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): ProcessDownloadDirectory: HandleDownloadConflict(%s) failed\n",
               GetFullPath().c_str_utf8());
    return r;
  }
  if (FSMKDir(GetFullPath(), true) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): ProcessDownloadDirectory: Cannot create directory %s\n",
               GetFullPath().c_str_utf8());
    return ERR_SYS;
  }
  return UpdateModifyTime(GetFullPath(), reply) == 0 ? ERR_OK : ERR_SYS;
}
