// The rescan of a folder: its tree on disk compared with its records, one
// folder at a time, each difference queued as an event, one pass at a time.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/copy_across.h"
#include "foundation/file_op.h"
#include "foundation/freed_pages.h"
#include "platform/unique_fd.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "session/session_folders.h"
#include "session/string_buffer.h"
#include "session/volume_identity.h"
#include "worker/compare_file_list.h"
#include "worker/folder_scan.h"
#include "worker/walk.h"
#include "worker/walk_folders.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

namespace {

// The rescan's listings, one folder at a time: the disk through a
// WalkFolders (bounded descriptors, links never followed) and the records
// from the event database.
class DiskAndRecords : public FolderSource {
 public:
  // `full`: the rescanned folder on disk; `path`: the same as a session
  // path. `msdos`: times in even seconds. `started_ns`: the daemon's start
  // (OperationEnv::started_ns). `session_folder`: the session's folder on
  // disk; `kept`: its kept mount points and their states now
  // (mount_points.h); `merge`: the comparison fetches back what is gone
  // (KeepAwayOut). Without `with_times` the disk entries carry their kind
  // only (no lstat each).
  DiskAndRecords(const ustring& full, const ustring& path, bool msdos, FileEventDB* db,
                 const std::atomic<int>& abort_flag_, int64_t started_ns, const ustring& session_folder,
                 std::vector<mount_points::Kept> kept, bool merge, bool with_times = true)
      : full_(full),
        path_(path),
        msdos_(msdos),
        db_(db),
        abort_(abort_flag_),
        started_ns_(started_ns),
        session_folder_(session_folder),
        kept_(std::move(kept)),
        merge_(merge),
        folders_(with_times) {
    // A few rows at most; a failure keeps nothing out (logged there).
    if (db_ != nullptr) (void)db_->listSide(FileEventDB::Side::kKeptForServer, left_);
  }

  int Enter(const ustring& rel, bool on_disk, bool recorded, FolderListing& out) override {
    if (abort_.load() != 0) {
      WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): Traversing '%s' ... abort\n", full_.c_str_utf8());
      return -1;
    }
    const ustring path = rel.empty() ? path_ : SessionJoin(path_, rel);
    if (recorded && db_->getFolderList(&out.records, path) < 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): cannot list the records in '%s'\n", path.c_str_utf8());
      return -1;
    }
    if (!on_disk) {
      KeepAwayOut(path, out);
      return 0;
    }
    ustring full = full_;
    full += rel;
    std::vector<DIR_ENTRY> entries;
    const WalkFolders::Listing listing =
        folders_.Enter(rel.empty() ? full_ : rel.substr(rel.find_last_of('/') + 1), &entries);
    // The working folder is left out of the session folder's listing and
    // of its count.
    const bool session_root = rel.empty() && path_ == "/";
    int count = 0;
    for (DIR_ENTRY& entry : entries) {
      if (session_root && IsWorkingDirName(entry.name)) continue;
      ++count;
      if (entry.type != FT_FILE && entry.type != FT_DIR) continue;
      if (IsCopyTemporaryName(entry.name.c_str_utf8())) {
        // A copy on its way into place is never the user's; one that an
        // earlier run left half made is removed.
        ustring temp = full;
        temp += "/";
        temp += entry.name;
        if (RemoveStaleCopyTemporary(AT_FDCWD, temp.c_str_utf8(), started_ns_)) {
          WORKER_LOG(L_INFO, "[INFO] worker(%d): removed '%s', a copy an earlier run left unfinished\n",
                     temp.c_str_utf8());
        }
        continue;
      }
      ustring name = "/";
      name += entry.name;
      if (full.length() + name.length() >= PATH_MAX) {
        // Every later step opens it by path: never listed, so its record
        // (and everything below) must not look deleted.
        WORKER_LOG(L_WARNING, "[WARNING] worker(%d): '%s%s' is too long a path to be synchronised, kept out\n",
                   full.c_str_utf8(), name.c_str_utf8());
        KeepOut(out, rel, std::move(name));
        continue;
      }
      if (msdos_) entry.mtime &= ~1u;
      FileList::Attribute attr;
      attr.mtime = entry.mtime;
      if (entry.type == FT_FILE) {
        attr.size = entry.size;
        (void)out.disk.AddFile(0, entry.name.c_str_utf8(), attr);  // a refused name is simply not compared
      } else if (out.disk.AddDirectory(0, entry.name.c_str_utf8(), attr) < 0) {
        KeepOut(out, rel, std::move(name));  // its contents stay unknown
      }
    }
    if (listing == WalkFolders::Listing::kOpenFailed) {
      WORKER_LOG(L_WARNING, "[WARNING] worker(%d): FSOpenDir(%s)\n", full.c_str_utf8());
      out.unknown = true;
    } else if (listing == WalkFolders::Listing::kReadFailed) {
      WORKER_LOG(L_WARNING, "[WARNING] worker(%d): FSReadDir(%s)\n", full.c_str_utf8());
      out.unknown = true;
    } else if (count == 0) {
      StringBuffer below_buffer;
      FileList below(below_buffer);
      out.unknown = db_->getFileListWithoutRecursive(&below, path) < 0 || !GoneWithAwayVolumes(path, below);
    }
    if (out.unknown) Unknown(rel);
    KeepAwayOut(path, out);
    return 0;
  }

  void Leave(const ustring& /*rel*/, bool on_disk) override {
    if (on_disk) folders_.Leave();
  }

 private:
  // Whether every record `listed` directly in the folder `path`, which
  // lists nothing, leads to a kept mount point whose volume is away (the
  // mount point itself, or a folder above it): what the folder lacks is
  // then a bare folder removed (by the user or an automounter), which ends
  // the wait as it does in a folder that holds something else. Any other
  // record makes the empty listing what an unmounted drive leaves behind.
  // True when nothing is recorded there.
  bool GoneWithAwayVolumes(const ustring& path, FileList& listed) const {
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      if (it->path.empty() || it->path == "/") continue;
      const ustring recorded = SessionJoin(path, it->path);
      bool leads = false;
      for (const mount_points::Kept& m : kept_) leads = leads || (m.away && mount_points::AtOrBelow(m.path, recorded));
      if (!leads) return false;
    }
    return true;
  }
  void Unknown(const ustring& rel) const {
    WORKER_LOG(L_WARNING,
               "[WARNING] worker(%d): '%s%s' cannot be listed or lists nothing, its records are kept out of the "
               "rescan\n",
               full_.c_str_utf8(), rel.c_str_utf8());
  }
  // The kept mount points. At or below one, the records of the other side
  // than its state (the volume's while it is away, the bare folder's while
  // it is mounted) are hidden: kept out (their objects are where their
  // records say, on the side not there now), and whatever has their name
  // on disk is new (FolderListing::hidden): the upload's gate sets it
  // aside under a conflict name. An away one whose folder is gone (its
  // bare folder removed, or a folder above it) is met as when that folder
  // is removed while the daemon runs: without the merge its records are
  // compared like any, and the removes go to RemoveBesideVolumes, which
  // keeps the volume's objects on the server and forgets the mount point;
  // with the merge the mount point is forgotten here (ForgetGoneVolume) and
  // the rest comes back. A mount point gone because an automounter removed
  // it as it unmounted is taken for a removal too, as it is while the
  // daemon runs.
  void KeepAwayOut(const ustring& path, FolderListing& out) {
    if (out.unknown) return;
    // A folder kept only for the server's objects below it (its volume
    // forgotten): while it is missing, neither removed nor fetched back.
    for (const ustring& left : left_) {
      if (mount_points::SessionParent(left) != path || FolderOnDisk(left)) continue;
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): '%s' holds only the server's objects of a volume, kept out\n",
                 left.c_str_utf8());
      out.kept_out.push_back(left.substr(left.rfind('/')));
    }
    for (const mount_points::Kept& m : kept_) {
      if (merge_ && m.away && m.path != path && mount_points::AtOrBelow(m.path, path)) {
        const size_t from = path == "/" ? 0 : path.length();
        const size_t end = m.path.find('/', from + 1);
        const ustring step = end == ustring::npos ? m.path : m.path.substr(0, end);
        if (FolderOnDisk(step) || ForgetGoneVolume(m.path)) continue;
        // Not forgotten (the database failed): nothing of it is decided.
        out.kept_out.push_back(step.substr(step.rfind('/')));
      }
    }
    const mount_points::Kept* within = LiveWithin(path);
    if (within == nullptr) return;
    std::vector<ustring> hidden;
    // The gate's kHidden (mount_points::Judge) for the records in `path`,
    // taken by one query.
    if (db_->listSideIn(path, mount_points::Absent(*within), hidden) != 0) {
      WORKER_LOG(L_WARNING, "[WARNING] worker(%d): '%s' lies in '%s', its sides cannot be read\n", path.c_str_utf8(),
                 within->path.c_str_utf8());
      out.unknown = true;
      return;
    }
    for (ustring& name : hidden) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): '%s%s' waits for the %s of '%s', kept out\n", path.c_str_utf8(),
                 name.c_str_utf8(), within->away ? "volume" : "bare folder", within->path.c_str_utf8());
      out.hidden.push_back(name);
      out.kept_out.push_back(std::move(name));
    }
  }
  // The away volume of `mount_point`, whose folder is gone, forgotten as
  // RemoveBesideVolumes forgets it (FileEventDB::forgetVolumes, in one
  // transaction): the folder's record is marked kept for the server's
  // objects below it (no remove of a folder above reaches them), the
  // volume's records go (its objects stay on the server and are never
  // fetched here), and the mount point goes with the server changes held
  // for it. The bare folder's records stay, and the folders above
  // them: the merge fetches them back. Once per pass; false when the
  // database failed (logged).
  bool ForgetGoneVolume(const ustring& mount_point) {
    if (forgotten_.count(mount_point) != 0) return true;
    std::vector<FileEventDB::SideRow> rows;
    bool ok = db_->listSidesBelow(mount_point, rows) == 0;
    std::set<ustring> bare_way;  // folders above a record of the bare folder
    for (const FileEventDB::SideRow& row : rows) {
      if (row.side != FileEventDB::Side::kBare) continue;
      for (ustring up = mount_points::SessionParent(row.path); up != mount_point && bare_way.insert(up).second;
           up = mount_points::SessionParent(up)) {
      }
    }
    std::vector<ustring> drop;
    for (const FileEventDB::SideRow& row : rows) {
      if (row.side != FileEventDB::Side::kBare && bare_way.count(row.path) == 0) drop.push_back(row.path);
    }
    ok = ok && db_->forgetVolumes({mount_point}, drop, mount_point) == 0;
    if (!ok) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): '%s', a mount point whose volume is away, is gone but cannot be "
                        "forgotten, kept out\n", mount_point.c_str_utf8());
      return false;
    }
    WORKER_LOG(L_NOTICE,
               "[NOTICE] worker(%d): the folder '%s', left behind by a volume that is away, is gone: the volume's "
               "objects stay on the server and are no longer synchronised here\n",
               mount_point.c_str_utf8());
    forgotten_.insert(mount_point);
    return true;
  }
  bool FolderOnDisk(const ustring& path) const { return mount_points::FolderOnDisk(session_folder_, path); }
  // mount_points::Within among the kept mount points this pass has not
  // forgotten (a pointer into kept_).
  const mount_points::Kept* LiveWithin(const ustring& path) const {
    if (forgotten_.empty()) return mount_points::Within(kept_, path);
    std::vector<mount_points::Kept> live;
    for (const mount_points::Kept& m : kept_) {
      if (forgotten_.count(m.path) == 0) live.push_back(m);
    }
    const mount_points::Kept* found = mount_points::Within(live, path);
    if (found == nullptr) return nullptr;
    for (const mount_points::Kept& m : kept_) {
      if (m.path == found->path) return &m;
    }
    return nullptr;
  }
  void KeepOut(FolderListing& out, const ustring& rel, ustring name) const {
    ustring below = rel;
    below += name;
    Unknown(below);
    out.kept_out.push_back(std::move(name));
  }

  const ustring full_;
  const ustring path_;
  const bool msdos_;
  FileEventDB* const db_;
  const std::atomic<int>& abort_;
  const int64_t started_ns_;
  const ustring session_folder_;
  const std::vector<mount_points::Kept> kept_;
  const bool merge_;
  std::set<ustring> forgotten_;  // the mount points ForgetGoneVolume forgot
  std::vector<ustring> left_;  // the records marked FileEventDB::Side::kKeptForServer
  WalkFolders folders_;
};

// The listings of RemovesBelow: below the compared folder, only a folder
// that is both on disk and recorded is listed. One that is gone is removed
// whole by its own remove; one without a record has no record below it.
class RecordedOnDisk : public FolderSource {
 public:
  explicit RecordedOnDisk(FolderSource& inner) : inner_(inner) {}

  int Enter(const ustring& rel, bool on_disk, bool recorded, FolderListing& out) override {
    const bool listed = rel.empty() || (on_disk && recorded);
    if (!listed) {
      out.unknown = true;
    } else if (inner_.Enter(rel, on_disk, recorded, out) < 0) {
      return -1;
    }
    entered_.push_back(listed);
    return 0;
  }

  void Leave(const ustring& rel, bool on_disk) override {
    const bool listed = entered_.back();
    entered_.pop_back();
    if (listed) inner_.Leave(rel, on_disk);
  }

 private:
  FolderSource& inner_;
  std::vector<bool> entered_;  // per folder entered and not left: whether `inner_` entered it
};

// RemovesBelow's decisions: only the removes of records below the folder's
// own entries (the one-level comparison decides those).
class RemovesOnly : public CompareSink {
 public:
  RemovesOnly(const ustring& root, CompareSink& inner) : prefix_(root == "/" ? ustring() : root), inner_(inner) {}

  bool Aborted() override { return inner_.Aborted(); }
  void Upload(const ustring& /*path*/, bool /*is_dir*/) override {}
  void Remove(const ustring& path, bool is_dir) override {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): '%s' is recorded but gone below a folder that came back, removed\n",
               path.c_str_utf8());
    inner_.Remove(path, is_dir);
  }
  void Download(const ustring& /*path*/, bool /*is_dir*/) override {}
  // An entry of the folder itself counts as held back: it is not decided
  // here.
  bool HeldBack(const ustring& path, bool is_dir) override { return !Deeper(path) || inner_.HeldBack(path, is_dir); }
  bool Wants(const ustring& path) override { return inner_.Wants(path); }

 private:
  // Whether `path` lies below one of the folder's own entries.
  bool Deeper(const ustring& path) const {
    const std::string_view p(path.c_str_utf8(), path.length());
    return p.size() > prefix_.length() + 1 && p.find('/', prefix_.length() + 1) != std::string_view::npos;
  }

  const ustring prefix_;
  CompareSink& inner_;
};

}  // namespace

std::vector<mount_points::Kept> FolderScan::KeptMountPoints(FileEventDB& db) const {
  std::vector<mount_points::Kept> kept;
  (void)mount_points::KeptNow(db, context_.root_entry.local_path, kept);  // logged; none kept out then
  return kept;
}

int FolderScan::RemovesBelow(const ustring& path) {
  FileEventDB* db = GetEventDatabase();
  if (db == nullptr) return -1;
  ustring full = context_.root_entry.local_path;
  if (path != "/") full += path;
  DiskAndRecords disk(full, path, context_.root_entry.isMSDOS, db, abort_flag_, env_.started_ns,
                      context_.root_entry.local_path, KeptMountPoints(*db), false, false);
  RecordedOnDisk source(disk);
  std::unique_ptr<CompareSink> queue = QueueSinkFor(nullptr);
  RemovesOnly sink(path, *queue);
  return CompareFolders(path, source, false, sink);
}

ErrorCode FolderScan::Rescan() {
  const ErrorCode r = RescanPass();
  // The pass's listings and the copies its pushes made are freed by now,
  // but the allocator keeps their pages in this thread's arena; the next pass runs on whichever worker pulls it, in
  // another arena, and the two would add up.
  GiveBackFreedPages();
  return r;
}

ErrorCode FolderScan::RescanPass() {
  const ustring& full = GetFullPath();
  const ustring path = GetPath();
  WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): rescaning directory '%s'\n", GetId(), full.c_str_utf8());
  // A continuation carries in m_opt the path its earlier pass stopped at.
  RescanBatch batch;
  batch.after = context_.current_event.m_opt;
  batch.room = env_.rescan_batch;
  if (!batch.after.empty()) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): rescan of '%s' resumes after '%s'\n", GetId(),
               path.c_str_utf8(), batch.after.c_str_utf8());
  }
  FileEventDB* db = GetEventDatabase();
  if (db == nullptr) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): cannot list the records below '%s'\n", GetId(),
               path.c_str_utf8());
    return ERR_INT;
  }
  if (path == "/" && batch.after.empty()) RemoveStaleRecycleCopies();
  // Folder by folder: the pass holds the listings of the folders from the
  // rescanned one down to the one in hand, not the whole tree's.
  if (KeepCoveringVolumes(*db, path) != ERR_OK) return ERR_INT;
  std::vector<mount_points::Kept> kept = KeptMountPoints(*db);
  // A kept volume moved along with a folder above it (renamed while the
  // daemon was stopped) leaves its old path a folder like any other: the
  // pass meets it as any folder renamed while the daemon was stopped.
  // One that cannot be forgotten is tried again by the next pass, or by
  // the remove of its old path (logged there).
  (void)volume_identity::ForgetMoved(*db, path, kept);
  // Another volume mounted at a kept mount point at, above or below the
  // folder: the kept one is given up before its records are compared with
  // the other one's files (logged there).
  (void)volume_identity::MeetAnother(*db, context_.root_entry.local_path, kept, path);
  DiskAndRecords source(full, path, context_.root_entry.isMSDOS, db, abort_flag_, env_.started_ns,
                        context_.root_entry.local_path, std::move(kept), context_.current_event.isMerge());
  std::unique_ptr<CompareSink> sink = QueueSinkFor(&batch);
  if (CompareFolders(path, source, context_.current_event.isMerge(), *sink) < 0) {
    WORKER_LOG(L_NOTICE, "[NOTICE] worker(%d): interrupted while rescaning '%s'\n", full.c_str_utf8());
    return ERR_INT;
  }
  if (batch.full) QueueRest("rescan", path, batch);
  return ERR_OK;
}

void FolderScan::RemoveStaleRecycleCopies() {
  // Only a recycle folder that is there: a rescan makes no working folder.
  struct stat st;
  if (lstat(GetRecycleBinDir().c_str_utf8(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  platform::UniqueFd bin;
  if (Folders().Open(SessionFolders::Which::kRecycle, &bin) != 0) return;  // logged, and reported there
  worker_fs::RemoveStaleCopies(bin.get(), env_.started_ns, [this](const char* name) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): removed '%s/%s', a copy an earlier run left unfinished\n",
               GetRecycleBinDir().c_str_utf8(), name);
  });
}
