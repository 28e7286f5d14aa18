// EventContext: its accessors of the disk and the record, and the resolution
// of the event in hand into a verdict.
#include "worker/event_context.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "foundation/copy_across.h"
#include "server/connection_manager.h"
#include "session/file_event_db.h"
#include "session/own_changes.h"
#include "session/session_path.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

// Event modes that make a folder event an expansion or a rescan of some kind.
constexpr uint32_t kExpandOrRescanBits = Event::F_EXPAND | Event::F_RESCAN | Event::kSubDirRescanBits;

}  // namespace

void EventContext::clear() {
  current_event.clear();
  root_entry.clear();
  database_record.Clear();
  working_directory.clear();
  sign_directory.clear();
  full_path.clear();
  gate_at_read.reset();
  below_non_folder = false;
}

int EventContext::GetDatabaseInfo(DBFileInfo& out) const {
  out = database_record;
  return 0;
}

int EventContext::GetFilesystemInfo(FILE_INFO& info) const {
  if (FSStat(full_path, info, true) < 0) return -1;
  if (root_entry.isMSDOS) info.mtime &= ~1u;
  return 0;
}

bool EventContext::PathIsUsable() const {
  const Event& ev = current_event;
  if (!IsSafeSessionPath(ev.m_path)) return false;
  if (ev.m_path == "/") return ev.isDir();
  return FirstNonFolderAbove() == Above::kFoldersOnly;
}

EventContext::Above EventContext::FirstNonFolderAbove() const {
  // Every existing folder between the session folder and the last component
  // must be a real folder: a link there (a user's link to elsewhere) would
  // take downloads, renames and removes outside the session.
  std::string_view rel(current_event.m_path.c_str_utf8(), current_event.m_path.length());
  std::string prefix(root_entry.local_path.c_str_utf8(), root_entry.local_path.length());
  size_t start = 1;
  while (true) {
    const size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) return Above::kFoldersOnly;
    prefix.append(rel.substr(start - 1, slash - start + 1));
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) return Above::kFoldersOnly;  // nothing further exists below
    if (S_ISLNK(st.st_mode)) return Above::kLink;
    if (!S_ISDIR(st.st_mode)) return Above::kNonFolder;
    start = slash + 1;
  }
}

bool EventContext::RootIsPresent() const {
  struct stat st;
  return !root_entry.local_path.empty() && stat(root_entry.local_path.c_str_utf8(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

ContextVerdict ResolveEventContext(EventContext& context, const Registry& registry, ConnectionManager& connections,
                                   int worker_id) {
  const Event& ev = context.current_event;
  context.below_non_folder = false;
  Registry::Entry entry;
  if (registry.Find(ev.m_sess_id, entry) != 1) {
    WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): registry entry (with session %llu) is removed\n",
               static_cast<ull>(ev.m_sess_id));
    return ContextVerdict::kFinish;
  }
  if (connections.get(entry.conn_id, context.connection) < 0) {
    WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): connection (with connection id %llu) is removed\n",
               static_cast<ull>(entry.conn_id));
    return ContextVerdict::kFinish;
  }
  context.root_entry = entry;

  context.sign_directory = entry.config_path;
  context.sign_directory += "/db/sign";
  context.full_path = entry.local_path;
  if (ev.m_path != "/") context.full_path += ev.m_path;
  context.working_directory = entry.local_path;
  context.working_directory += "/";
  context.working_directory += kWorkingDirName;

  // The queue checks paths as they are pushed; an event that reaches a
  // worker another way is checked here again before anything touches disk.
  if (!IsSafeSessionPath(ev.m_path) || (ev.m_path == "/" && !ev.isDir())) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Worker (%d): unusable path '%s', drop event\n", worker_id,
               ev.m_path.c_str_utf8());
    return ContextVerdict::kFinish;
  }
  // A missing or unmounted session folder must never turn into server
  // removes or a re-created root: the event waits in the queue.
  if (!context.RootIsPresent()) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Worker (%d): session folder '%s' is missing, event given back\n",
               worker_id, entry.local_path.c_str_utf8());
    return ContextVerdict::kGiveBack;
  }
  if (!context.PathIsUsable()) {
    // The server removed an object below what is a file here now: nothing
    // of the session stands at the path, but its rows do, and left they
    // would describe an object on neither side. The removal drops them
    // without a look at the disk through that file.
    if (ev.isServerEvent() && ev.m_type == Event::EV_REMOVE && (ev.m_mode & kExpandOrRescanBits) == 0 &&
        context.FirstNonFolderAbove() == EventContext::Above::kNonFolder) {
      WORKER_LOG(L_INFO,
                 "[INFO] worker(%d): Worker (%d): '%s' lies below a local file, only its records are removed\n",
                 worker_id, ev.m_path.c_str_utf8());
      context.below_non_folder = true;
    } else {
      WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Worker (%d): unusable path '%s', drop event\n", worker_id,
                 ev.m_path.c_str_utf8());
      return ContextVerdict::kFinish;
    }
  }
  // A copy on its way into place or left by a copy cut short (CopyAcross),
  // whatever queued it: never the user's, never uploaded.
  if (ev.isLocalEvent() && (IsCopyTemporaryPath(ev.m_path.c_str_utf8()) ||
                            OwnChanges::Instance().IsStaged(ev.m_sess_id, context.full_path.c_str_utf8()))) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): '%s' is a worker's staged copy, drop event\n", worker_id,
               ev.m_path.c_str_utf8());
    return ContextVerdict::kFinish;
  }

  if ((ev.m_mode & kExpandOrRescanBits) == 0) {
    if (entry.read_only && ev.isLocalEvent()) {
      WORKER_LOG(L_NOTICE,
                 "[NOTICE] worker(%d): registry entry (with session id %llu) is read-only, ignore event\n",
                 static_cast<ull>(ev.m_sess_id));
      return ContextVerdict::kFinish;
    }
    if (ev.isDir() && ev.m_path == "/") {
      WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): Ignore root folder event: sess_id = '%llu'\n",
                 static_cast<ull>(ev.m_sess_id));
      return ContextVerdict::kFinish;
    }
  }
  if (entry.pause && !ev.isExpand() && !ev.isRescan()) {
    if (worker_log::On(Logger::L_DEBUG)) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): Worker (%d): session %llu is paused, process this event (%s) later\n",
                 worker_id, static_cast<ull>(ev.m_sess_id), ev.toString().c_str_utf8());
    }
    return ContextVerdict::kGiveBack;
  }
  if (worker_log::On(Logger::L_INFO)) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): current event: %s\n", worker_id, ev.toString().c_str_utf8());
  }
  if (!entry.recursive) {
    size_t slashes = 0;
    for (size_t i = 0; i < ev.m_path.length(); ++i) slashes += ev.m_path[i] == '/' ? 1 : 0;
    if ((ev.isDir() && ev.m_path != "/") || slashes >= 2) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): filter out recursive events (%s, %s)\n", ev.m_path.c_str_utf8(),
                 ev.isDir() ? "dir" : "file");
      return ContextVerdict::kFinish;
    }
  }
  DBFileInfo record;
  FileEventDB* db = context.root_entry.event_db.operator->();
  if (db == nullptr || db->getEventInfo(ev.m_path, record) != 1) record.Clear();
  context.database_record = record;
  return ContextVerdict::kRun;
}
