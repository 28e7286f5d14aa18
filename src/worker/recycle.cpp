// The removal's recycle moves: the local object of a server delete, the
// object a download's type jump puts aside, and a body the download could
// not put in place, each moved into the session's recycle folder with its
// rows.
//
// Nothing is ever renamed over an object in the recycle folder: each move
// draws names until one is free. A server delete's move takes only the
// object its removal judged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include "platform/unique_fd.h"
#include "session/file_event_db.h"
#include "session/registry.h"
#include "session/session_folders.h"
#include "worker/recycled_unrecorded.h"
#include "worker/removal.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

namespace {

// Fresh names drawn before a move into the recycle folder gives up.
constexpr int kRecycleNameTries = 10;

}  // namespace

Removal::RecycleMove Removal::MoveIntoRecycleBin(const ustring& from, ustring& name, const FileIdentity* judged) {
  // Opened once for the move, as a real folder of the session: a link put
  // in place of the working or recycle folder would carry the user's file
  // out of the session.
  platform::UniqueFd bin;
  if (Folders().Open(SessionFolders::Which::kRecycle, &bin) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): the recycle folder '%s' is not usable\n", GetId(),
               GetRecycleBinDir().c_str_utf8());
    return RecycleMove::kFailed;
  }
  // Only the object the caller judged: one put at the path since (another
  // worker's download, a change of the user's) is not this delete's.
  std::function<bool()> still_judged;
  if (judged != nullptr) still_judged = [judged, &from] { return judged->SameObject(FileIdentity::Of(from)); };
  for (int i = 0; i < kRecycleNameTries; ++i) {
    if (FSCreateTempPath("", name) != 0) return RecycleMove::kFailed;
    const char* leaf = name.c_str_utf8() + 1;  // past the "/"
    int err = worker_fs::RenameIntoSynced(from, bin.get(), leaf, still_judged);
    if (err == EXDEV || err == EBUSY) {
      // EXDEV: on another file system than the recycle folder; EBUSY: in
      // use by the system, the mount point of a file system of its own.
      FILE_INFO info;
      if (FSStat(from, info, false) != 0 || info.type != FT_FILE) return RecycleMove::kOtherFileSystem;
      if (err == EXDEV) {
        err = worker_fs::MoveFileAcrossInto(from, bin.get(), leaf, CopySteps(), still_judged,
                                            [this] { env_.hooks.OnBeforeRecycleSourceLook(); });
      }
    }
    if (err == 0) return RecycleMove::kMoved;
    if (err == ECANCELED) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): '%s' is not the object judged, not recycled\n", GetId(),
                 from.c_str_utf8());
      return RecycleMove::kOtherObject;
    }
    if (err != EEXIST) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): cannot move '%s' to '%s': errno %d\n", GetId(),
                 from.c_str_utf8(), (GetRecycleBinDir() + name).c_str_utf8(), err);
      return RecycleMove::kFailed;
    }
  }
  WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): no free recycle name for '%s'\n", GetId(), from.c_str_utf8());
  return RecycleMove::kFailed;
}

Removal::Recycled Removal::RenameRemoveFile() { return RecycleFile(nullptr); }

Removal::Recycled Removal::RecycleRows(const ustring& name, bool folder) {
  const int r = folder ? Rows().RecycleDirectoryRows(name) : Rows().RecycleFileRows(name);
  if (r == 0) return Recycled::kRecycled;
  // The records still describe the object at its path: the next attempt
  // finds it gone and writes them under this name (RecordGone). Cleared,
  // the rows were written, and only the held-back events stayed.
  if (context_.database_record.syncID != 0) {
    RecycledUnrecorded::Shared().Note(context_.current_event.m_sess_id, GetFullPath(), name);
  }
  WORKER_LOG(L_ERR, "[ERROR] worker(%d): '%s' is in the recycle folder as '%s', its rows are not written\n",
             GetFullPath().c_str_utf8(), name.c_str_utf8());
  return Recycled::kNotRecorded;
}

Removal::Recycled Removal::RecordGone() {
  const ustring name = RecycledUnrecorded::Shared().Take(context_.current_event.m_sess_id, GetFullPath());
  if (!name.empty() && context_.database_record.syncID != 0) {
    platform::UniqueFd bin;
    struct stat st;
    if (Folders().Open(SessionFolders::Which::kRecycle, &bin) == 0 &&
        fstatat(bin.get(), name.c_str_utf8() + 1, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): '%s' was moved into the recycle folder as '%s', recorded now\n",
                 GetFullPath().c_str_utf8(), name.c_str_utf8());
      return RecycleRows(name, context_.database_record.fileType != 0);
    }
  }
  return Rows().RemoveDatabaseInfo() == 0 ? Recycled::kRowsDropped : Recycled::kNotRecorded;
}

Removal::Recycled Removal::RecycleFile(const FileIdentity* judged) {
  const Event& ev = context_.current_event;
  if (ev.m_path.empty() || ev.m_path == "/") return Recycled::kFailed;  // the session folder itself is never recycled
  ustring name;
  const RecycleMove moved = MoveIntoRecycleBin(GetFullPath(), name, judged);
  if (moved == RecycleMove::kOtherObject) return Recycled::kOtherObject;
  if (moved != RecycleMove::kMoved) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RenameRemoveFile: failed remove file '%s'.\n", GetFullPath().c_str_utf8());
    return Recycled::kFailed;
  }
  return RecycleRows(name, false);
}

Removal::Recycled Removal::RenameRemoveDirectory(const FileIdentity* judged) {
  const Event& ev = context_.current_event;
  if (ev.m_path.empty() || ev.m_path == "/") return Recycled::kFailed;
  ustring name;
  const RecycleMove moved = MoveIntoRecycleBin(GetFullPath(), name, judged);
  if (moved == RecycleMove::kOtherObject) return Recycled::kOtherObject;
  if (moved == RecycleMove::kOtherFileSystem) {
    // A mount inside the synced folder: the tree stays where it is and
    // unrecorded, so a later rescan offers it again. Nothing is lost.
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RenameRemoveDirectory: '%s' is on another file system, left in place.\n",
               GetFullPath().c_str_utf8());
    return Rows().RemoveDatabaseInfo() == 0 ? Recycled::kKeptInPlace : Recycled::kNotRecorded;
  }
  if (moved != RecycleMove::kMoved) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): RenameRemoveDirectory: failed remove directory from '%s' to '%s'.\n",
               GetFullPath().c_str_utf8(), (GetRecycleBinDir() + name).c_str_utf8());
    return Recycled::kFailed;
  }
  return RecycleRows(name, true);
}

int Removal::moveFileToRecycleBin(const ustring& src_file, uint64_t file_size, const ustring& file_hash,
                                 const ustring& mac_hash) {
  FileEventDB* db = GetEventDatabase();
  ustring name;
  if (db == nullptr) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): moveFileToRecycleBin: missing databasehandle\n");
  } else if (MoveIntoRecycleBin(src_file, name) != RecycleMove::kMoved) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): moveFileToRecycleBin: failed to move from '%s' to '%s'.\n",
               src_file.c_str_utf8(), (GetRecycleBinDir() + name).c_str_utf8());
  } else if (Rows().AddRecycledFile(name, file_size, file_hash, mac_hash) == 0) {
    return 0;
  } else {
    // Moved but not recorded: the recycle cleaner purges recorded items
    // only, so the body would stay there for good. Removed inside the
    // recycle folder opened real, never through a link put in its place.
    platform::UniqueFd bin;
    if (Folders().Open(SessionFolders::Which::kRecycle, &bin) != 0 ||
        unlinkat(bin.get(), name.c_str_utf8() + 1, 0) != 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): moveFileToRecycleBin: cannot remove unrecorded '%s'.\n",
                 (GetRecycleBinDir() + name).c_str_utf8());
    }
    return -1;
  }
  // Only ever the worker's own downloaded file: whatever is left of it goes.
  (void)FSRemove(src_file, false);
  return -1;
}

Removal::Recycled Removal::ProcessRenameRemoveLocal(const FILE_INFO& local_finfo, const FileIdentity& judged) {
  const uint32_t current_time = static_cast<uint32_t>(time(nullptr));
  const Recycled r = local_finfo.type == FT_DIR ? RenameRemoveDirectory(&judged) : RecycleFile(&judged);
  if (r == Recycled::kFailed) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): ProcessRenameRemoveLocal: Failed to remove '%s'\n",
               GetFullPath().c_str_utf8());
    return r;
  }
  if (r != Recycled::kRecycled) return r;  // nothing entered the recycle folder
  env_.registry.InitRecycleTime(context_.root_entry, current_time);
  return r;
}
