// Download conflicts: whether the local object holds changes that the
// server's version would destroy, and what is done with it before the new
// object takes its path.
#include <ctime>

#include "session/registry.h"
#include "transport/error_code.h"
#include "worker/conflict_aside.h"
#include "worker/download.h"
#include "worker/removal.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

Download::Verdict Download::TestDownloadConflict(const FILE_INFO& local, const DBFileInfo& record, const PObject& reply) {
  const bool is_dir = reply["is_dir"].asBool();
  const uint64_t size = reply["file"]["size"].asUInt64();
  const ustring hash = reply["file"]["hash"].asString();
  const bool has_record = record.syncID != 0;
  bool candidate = false;
  bool to_content = false;  // on to the content test, with or without a candidate

  if (!has_record) {
    if (!local.isExist) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis is not changed (vanish).\n");
      return Verdict::kUnchanged;
    }
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis does not appear in database.\n");
  } else if (!local.isExist) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis file vanished.\n");
  } else if (local.type == FT_DIR) {
    if (record.fileType != 0) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis file is unchanged (dir)\n");
      return Verdict::kUnchanged;
    }
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis file appears as FILE in database, but now it is a directory\n");
  } else if (record.fileType == 1) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis appears as DIR in database, but now it is a file\n");
  } else if (local.size != record.fileSize) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis file is modified (size not match) \n");
  } else {
    to_content = true;
  }

  if (!to_content) {
    // No content test: the local object's kind and size against the server's.
    if (!local.isExist) return Verdict::kVanished;
    if (local.type == FT_DIR) return is_dir ? Verdict::kAlreadyServer : Verdict::kConflict;
    if (is_dir || size != local.size) return Verdict::kConflict;
    candidate = true;
  }

  ustring md4;
  if (local.type == FT_FILE) {
    if (basis_md4_.Take(GetFullPath(), abort_flag_, md4)) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis file unchanged since it was read, MD4 of that read taken\n");
    } else if (Local().CalculateMD4(GetFullPath(), md4) != 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): CheckBasisFile: Failed to calculate checksum for basis file\n");
      return Verdict::kUnreadable;
    }
    if (has_record && md4 != record.fileCheckSum) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis file is locally modified\n");
      candidate = true;  // on to the comparison with the server's version
    }
  }
  if (!candidate) return Verdict::kUnchanged;
  if (!is_dir && local.type == FT_FILE && md4 == hash) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CheckBasisFile: Basis file is the same as the remote file, we are done.\n");
    return Verdict::kAlreadyServer;
  }
  return Verdict::kConflict;
}

Aside Download::SetAside(const FileIdentity& looked_at) {
  env_.hooks.OnBeforeConflictRename();
  const Aside aside = MoveAside(context_.current_event.m_sess_id, GetFullPath(), looked_at,
                                context_.connection.getConnectionInfo().computer_name, "Conflict");
  if (aside == Aside::kOtherObject) {
    // Saved, replaced or removed since the conflict test: that test no
    // longer holds. The next attempt runs it again.
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Worker (%d): '%s' changed after the conflict test, nothing renamed, retry\n",
               GetId(), GetFullPath().c_str_utf8());
  }
  return aside;
}

ErrorCode Download::HandleDownloadConflict(const PObject& reply) {
  const ustring& full = GetFullPath();
  // Taken before the test reads the content: a save during the test shows.
  const FileIdentity before = LocalState::StampOf(full);
  checked_local_ = FileIdentity();
  FILE_INFO local;
  if (GetFilesystemInfo(local) < 0) return ERR_SYS;
  if (!local.isExist) {
    checked_local_ = before;
    return ERR_OK;
  }
  const DBFileInfo record = context_.database_record;
  const Verdict t = TestDownloadConflict(local, record, reply);
  if (t == Verdict::kUnreadable) return ERR_SYS;
  if (t == Verdict::kConflict) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): HandleDownloadConflict: conflict occurs, resolve conflict first\n",
               GetId());
    const Aside aside = SetAside(before);
    if (aside == Aside::kOtherObject) return ERR_INT;
    if (aside == Aside::kFailed) {
      // The local object cannot be moved aside (a mount point, a folder
      // that refuses it): the change waits for it, told once.
      return KeepPending(ERR_SYS, "local version cannot be moved aside");
    }
    checked_local_ = LocalState::StampOf(full);
    return ERR_OK;
  }
  if (t == Verdict::kAlreadyServer || t == Verdict::kVanished) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): HandleDownloadConflict: no conflict, keep going\n", GetId());
    checked_local_ = before;
    return ERR_OK;
  }
  const bool is_dir = reply["is_dir"].asBool();
  const bool jump = (local.type == FT_DIR && !is_dir) || (local.type == FT_FILE && is_dir);
  if (!jump) {
    checked_local_ = before;
    return ERR_OK;
  }
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): HandleDownloadConflict: no conflict with type jump\n", GetId());
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  if (local.type == FT_DIR) {
    // The folder matched its own record, which says nothing of what lies
    // inside: anything its records do not describe keeps the folder under a
    // conflict name; otherwise it is recycled with its rows.
    const LocalCheck folder = Local().LocalFolderChanged();
    if (folder == LocalCheck::kUnknown) return GiveBackUndecided();  // judged again
    if (folder == LocalCheck::kModified) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): HandleDownloadConflict: folder '%s' holds local changes, keep it\n",
                 GetId(), full.c_str_utf8());
      const Aside aside = SetAside(before);
      if (aside == Aside::kOtherObject) return ERR_INT;
      if (aside == Aside::kFailed) {
        WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveDirectory: Failed to remove '%s'\n", full.c_str_utf8());
        return ERR_SYS;
      }
      if (Rows().RemoveDatabaseInfo() != 0) return RecordNotWritten();
    } else {
      const Removal::Recycled recycled = removal_.RenameRemoveDirectory();
      if (recycled == Removal::Recycled::kKeptInPlace) {
        // A mounted folder stays where it is: the server's file cannot take
        // its place until it is gone. The change waits, told once.
        WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveDirectory: Failed to remove '%s'\n", full.c_str_utf8());
        return KeepPending(ERR_LOCKED_FILE, "on another file system, left in place");
      }
      if (recycled == Removal::Recycled::kNotRecorded) return RecordNotWritten();
      if (recycled != Removal::Recycled::kRecycled) {
        WORKER_LOG(L_ERR, "[ERROR] worker(%d): RemoveDirectory: Failed to remove '%s'\n", full.c_str_utf8());
        return ERR_SYS;
      }
      env_.registry.InitRecycleTime(context_.root_entry, now);
    }
  } else {
    // Already checked against its record: recycled, never deleted.
    const Removal::Recycled recycled = removal_.RenameRemoveFile();
    if (recycled == Removal::Recycled::kNotRecorded) return RecordNotWritten();
    if (recycled != Removal::Recycled::kRecycled) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): DownloadRemote: type jump, but can not remove basis.\n");
      return ERR_SYS;
    }
    env_.registry.InitRecycleTime(context_.root_entry, now);
  }
  checked_local_ = LocalState::StampOf(full);
  return ERR_OK;
}
