// The subfolder-rescan events and the expansions a removal asks for: one
// level of a local folder against its records, server removes of the
// records below a folder, and the folder's own event once such an event is
// done.
#include <cerrno>

#include "foundation/copy_across.h"
#include "foundation/file_op.h"
#include "session/event_generator.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"
#include "session/string_buffer.h"
#include "worker/folder_scan.h"
#include "worker/walk.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

}  // namespace

FolderScan::LocalListing FolderScan::BuildLocalFileListWithoutResursive(const ustring& path, FileList& flist) {
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): BuildLocalFileListWithoutResursive: path '%s'\n", path.c_str_utf8());
  DIR_HANDLE dh;
  (void)FSOpenDir(path, 1, dh);  // always 0: the first read opens
  DIR_ENTRY entry;
  int rc;
  bool opened = false;
  while ((rc = FSReadDir(dh, entry)) > 0) {
    opened = true;
    const ustring& name = entry.name;
    if (name == "." || name == ".." || IsWorkingDirName(name)) continue;
    if (entry.type == FT_FILE && IsCopyTemporaryName(name.c_str_utf8())) continue;  // a copy's, never the user's
    if (abort_flag_.load() != 0) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): BuildLocalFileListWithoutResursive: user stopped\n");
      (void)FSCloseDir(dh);
      return LocalListing::kAborted;
    }
    if (entry.type == FT_FILE) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): BuildLocalFileList: add file '%s' (%u, %llu, %s)\n", name.c_str_utf8(),
                 entry.mtime, static_cast<ull>(entry.size), "");
      (void)flist.AddFile(0, name.c_str_utf8(), entry.mtime, entry.size, ustring());  // a refused name is not compared
    } else if (entry.type == FT_DIR) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): BuildLocalFileList: add dir '%s' (%u, %s)\n", name.c_str_utf8(),
                 entry.mtime, "");
      (void)flist.AddDirectory(0, name.c_str_utf8(), entry.mtime, ustring());  // as above
    }
  }
  const int err = errno;
  (void)FSCloseDir(dh);
  if (rc < 0 && !opened && (err == ENOENT || err == ENOTDIR)) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): BuildLocalFileListWithoutResursive: Failed to open directory '%s'\n",
               path.c_str_utf8());
  } else if (rc < 0) {
    // Read as empty, every record below would become a remove.
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): cannot list '%s' (errno %d), nothing below it is compared\n",
               path.c_str_utf8(), err);
    return LocalListing::kUnreadable;
  }
  return LocalListing::kListed;
}

int FolderScan::ExpandLocalDeleteEvent(const ustring& path) {
  ustring dir = context_.root_entry.local_path;
  if (path != "/") dir += path;
  StringBuffer buffer;
  FileList db_list(buffer);
  FileList fs_list(buffer);
  FileEventDB* db = GetEventDatabase();
  LocalListing listed = LocalListing::kListed;
  FILE_INFO info;
  if (db == nullptr || db->getFileListWithoutRecursive(&db_list, path) < 0 ||
      (listed = BuildLocalFileListWithoutResursive(dir, fs_list)) == LocalListing::kAborted ||
      (listed == LocalListing::kListed && CompareFileList(path, fs_list, db_list, false) < 0) ||
      // Deletes below the folder's entries were pruned under the folder's
      // delete; the folder that came back does not show them.
      (listed == LocalListing::kListed && FSStat(dir, info, true) == 0 && info.isExist && info.type == FT_DIR &&
       RemovesBelow(path) < 0)) {
    WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): interrupted while expanding local delete event (%s)\n",
               path.c_str_utf8());
    return -1;
  }
  return 0;
}

int FolderScan::ExpandServerDeleteEvent(const ustring& path, uint64_t sync_id) {
  StringBuffer buffer;
  FileList list(buffer);
  FileEventDB* db = GetEventDatabase();
  if (db == nullptr || db->getFileListWithoutRecursive(&list, path, sync_id) < 0) {
    WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): interrupted while expanding server delete event (%s)\n",
               path.c_str_utf8());
    return -1;
  }
  for (FileList::reverse_iterator it = list.rbegin(); it != list.rend(); ++it) {
    if (abort_flag_.load() != 0) {
      WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): interrupted while expanding server delete event (%s)\n",
                 path.c_str_utf8());
      return -1;
    }
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): ExpandServerDeleteEvent: [%s] db_path [%s].\n", path.c_str_utf8(),
               it->path.c_str_utf8());
    // 0 only for a path it drops, logged
    (void)env_.generator.PushServerRemoveEvent(context_.root_entry, SessionJoin(path, it->path), it->is_dir(), sync_id,
                                               sync_id);
  }
  return 0;
}

ErrorCode FolderScan::ExpandDeleteEvent() {
  const Event& ev = context_.current_event;
  if ((ev.m_mode & (Event::F_LOCAL_SUBDIR_RESCAN | Event::F_LOCAL_SUBDIR_RESCAN_STAT)) != 0) {
    if (worker_log::On(Logger::L_DEBUG)) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): ExpandLocalDeleteEvent event: %s\n", ev.toString().c_str_utf8());
    }
    if (ExpandLocalDeleteEvent(ev.m_path) < 0) return ERR_INT;
  }
  if ((ev.m_mode & (Event::F_SERVER_SUBDIR_RESCAN | Event::F_SERVER_SUBDIR_RESCAN_STAT)) != 0) {
    if (worker_log::On(Logger::L_DEBUG)) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): ExpandServerDeleteEvent event: %s\n", ev.toString().c_str_utf8());
    }
    if (ExpandServerDeleteEvent(ev.m_path, ev.m_sync_id) < 0) return ERR_INT;
  }
  return ERR_OK;
}

void FolderScan::CreateDirSelfEvent() {
  const Event& ev = context_.current_event;
  if (worker_log::On(Logger::L_DEBUG)) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): CreateDirSelfEvent event: %s\n", ev.toString().c_str_utf8());
  }
  if (!ev.isLocalSubDirRescanWithStat() && !ev.isServerSubDirRescanWithStat()) {
    Event copy = ev;
    copy.m_mode = Event::F_DIR;
    if (ev.isServerEvent()) {
      env_.events.PushServerEvent(copy);
    } else {
      env_.events.PushLocalEvent(copy);
    }
    if (worker_log::On(Logger::L_INFO)) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): CreateDirSelfEvent: create self event [%s].\n",
                 copy.toString().c_str_utf8());
    }
    return;
  }
  FILE_INFO info;
  if (GetFilesystemInfo(info) < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): CreateDirSelfEvent: failed to get local file system info of '%s'\n",
               GetFullPath().c_str_utf8());
    return;
  }
  if (info.isExist) {
    PushUploadEvent(ev.m_path, true);
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CreateDirSelfEvent: upload [%s].\n", ev.m_path.c_str_utf8());
  } else if (ev.isLocalSubDirRescanWithStat() && !ev.isServerEvent()) {
    LookAgainAtLocalDelete();
  } else {
    PushDownloadEvent(ev.m_path, true);
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CreateDirSelfEvent: download [%s].\n", ev.m_path.c_str_utf8());
  }
}

void FolderScan::LookAgainAtLocalDelete() {
  // The user's delete of the folder waited for work below it, and the
  // expansion just queued what the folder held as removes. The folder is
  // not fetched back for that work: a server change newer than its record
  // brings its own path back, folders included, and an echo brings back
  // nothing. Its own remove goes up once everything pending below it is
  // done, as a plain remove: the server refuses it when something below
  // changed there, and the removal then expands it one level. (A rescan of
  // the folder above would take a parent that lists nothing beside the
  // record for an unmounted one, and send nothing.)
  const ustring& path = context_.current_event.m_path;
  DBFileInfo record;
  FileEventDB* db = GetEventDatabase();
  if (db == nullptr || db->getEventInfo(path, record) != 1) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): CreateDirSelfEvent: '%s' is gone and has no record, nothing to do.\n",
               path.c_str_utf8());
    return;
  }
  Event remove = context_.current_event;
  remove.m_type = Event::EV_REMOVE;
  remove.m_mode = Event::F_DIR | Event::F_AFTER_CONTENTS;
  env_.events.PushLocalEvent(remove);
  WORKER_LOG(L_INFO,
             "[INFO] worker(%d): CreateDirSelfEvent: '%s' is gone locally, its remove queued behind what waits below "
             "it.\n",
             path.c_str_utf8());
}
