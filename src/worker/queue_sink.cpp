// The folder scan's way into the event queue: the sink its comparisons
// decide into, the pushes for the event's session, and the continuation of
// a filled pass.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "session/event_generator.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "session/volume_times.h"
#include "worker/compare_file_list.h"
#include "worker/folder_scan.h"
#include "worker/walk.h"
#include "worker/worker_log.h"

namespace {

// The marks the comparison's content checks earned are kept this many at a
// time, each batch in one transaction, and the rest when the pass ends. A
// stop before that loses marks only: the next check reads those files
// again.
constexpr size_t kMarksPerWrite = 512;

// The worker's decisions go straight into the event queue; with a batch,
// only those of the rescan's current pass.
class QueueSink : public CompareSink {
 public:
  using Abort = std::atomic<int>;
  using Marks = std::vector<FileEventDB::Confirmed>;
  // `content` judges a file found with its record's size and time, adding
  // the marks it earns to its last argument; `keep` keeps such marks.
  QueueSink(const Abort& abort, RescanBatch* batch, std::function<void(const ustring&, bool)> upload,
            std::function<void(const ustring&, bool)> remove, std::function<void(const ustring&, bool)> download,
            std::function<bool(const ustring&, bool)> held_back,
            std::function<LocalCheck(const ustring&, const FileList::Attribute&, Marks&)> content,
            std::function<void(const Marks&)> keep)
      : abort_(abort),
        batch_(batch),
        upload_(std::move(upload)),
        remove_(std::move(remove)),
        download_(std::move(download)),
        held_back_(std::move(held_back)),
        content_(std::move(content)),
        keep_(std::move(keep)) {}
  ~QueueSink() override { Keep(); }
  QueueSink(const QueueSink&) = delete;
  QueueSink& operator=(const QueueSink&) = delete;

  bool Aborted() override {
    if (abort_.load() != 0) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): CompareFileList: user stopped\n");
      return true;
    }
    if (batch_ != nullptr && batch_->Filled()) batch_->full = true;
    return false;
  }
  void Upload(const ustring& path, bool is_dir) override {
    if (Skip(path)) return;
    upload_(path, is_dir);
    Count(path);
  }
  void Remove(const ustring& path, bool is_dir) override {
    if (Skip(path)) return;
    remove_(path, is_dir);
    Count(path);
  }
  void Download(const ustring& path, bool is_dir) override {
    if (Skip(path)) return;
    download_(path, is_dir);
    Count(path);
  }
  // A path another pass decides is not looked at here (the sink records
  // what it holds back).
  bool HeldBack(const ustring& path, bool is_dir) override { return Skip(path) || held_back_(path, is_dir); }
  LocalCheck Content(const ustring& path, const FileList::Attribute& record) override {
    const LocalCheck content = content_(path, record, marks_);
    if (marks_.size() >= kMarksPerWrite) Keep();
    if (content == LocalCheck::kModified) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): CompareFileList: '%s' has its record's size and time, not its content\n",
                 path.c_str_utf8());
    } else if (content == LocalCheck::kUnknown) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): CompareFileList: '%s' is undecided (its content check was broken off)\n",
                 path.c_str_utf8());
    }
    return content;
  }
  void Same(const ustring& path) override {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): CompareFileList: skipping: %s\n", path.c_str_utf8());
  }
  // A folder after the point an earlier pass stopped at was decided with
  // its contents; once the pass is full only the folders above its last
  // decision are.
  bool Wants(const ustring& path) override {
    if (batch_ == nullptr) return true;
    if (!batch_->after.empty() && CompareWalkOrder(path, batch_->after) >= 0) return false;
    return !(batch_->full || batch_->Filled()) || RescanBatch::Below(batch_->last, path);
  }

 private:
  bool Skip(const ustring& path) const {
    return batch_ != nullptr && (batch_->Decided(path) || batch_->Left(path));
  }
  void Keep() {
    if (marks_.empty()) return;
    keep_(marks_);
    marks_.clear();
  }
  void Count(const ustring& path) {
    if (batch_ == nullptr || batch_->full) return;
    ++batch_->pushed;
    batch_->last = path;
  }

  const Abort& abort_;
  RescanBatch* batch_;
  std::function<void(const ustring&, bool)> upload_;
  std::function<void(const ustring&, bool)> remove_;
  std::function<void(const ustring&, bool)> download_;
  std::function<bool(const ustring&, bool)> held_back_;
  std::function<LocalCheck(const ustring&, const FileList::Attribute&, Marks&)> content_;
  std::function<void(const Marks&)> keep_;
  Marks marks_;  // earned, not yet kept
};

}  // namespace

void FolderScan::PushUploadEvent(const ustring& path, bool is_dir) {
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): PushUploadEvent: %s\n", path.c_str_utf8());
  (void)env_.generator.PushUploadEvent(context_.root_entry, path, is_dir);  // 0 only for a path it drops, logged
}

void FolderScan::PushRemoveEvent(const ustring& path, bool is_dir) {
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): PushRemoveEvent: %s\n", path.c_str_utf8());
  (void)env_.generator.PushLocalRemoveEvent(context_.root_entry, path, is_dir);  // as above
}

void FolderScan::PushDownloadEvent(const ustring& path, bool is_dir) {
  (void)env_.generator.PushDownloadEvent(context_.root_entry, path, is_dir);  // as above
}

void FolderScan::QueueRest(const char* what, const ustring& path, const RescanBatch& pass) {
  // The rest waits until the session's queue has handed this pass out: a
  // continuation goes behind its events, and finds the paths it decides on
  // disk and in the records as they are then.
  Event next = context_.current_event;
  next.m_opt = pass.last;
  WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): %s of '%s' queued %zu events, continues after '%s'\n", GetId(),
             what, path.c_str_utf8(), pass.pushed, pass.last.c_str_utf8());
  env_.events.ContinueRescan(&env_.task, next);
}

int FolderScan::CompareFileList(const ustring& root, const FileList& fs_list, const FileList& db_list, bool do_merge,
                                const std::vector<ustring>& unlisted, RescanBatch* batch) {
  return CompareFileLists(root, fs_list, db_list, do_merge, unlisted, *QueueSinkFor(batch));
}

std::unique_ptr<CompareSink> FolderScan::QueueSinkFor(RescanBatch* batch) {
  const uint64_t sess_id = context_.current_event.m_sess_id;
  return std::make_unique<QueueSink>(
      abort_flag_, batch,
      [this](const ustring& p, bool d) {
        WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): CompareFileList: '%s' is new or locally modified ...\n",
                   p.c_str_utf8());
        PushUploadEvent(p, d);
      },
      [this](const ustring& p, bool d) { PushRemoveEvent(p, d); },
      [this](const ustring& p, bool d) { PushDownloadEvent(p, d); },
      [this, sess_id](const ustring& p, bool d) { return Tests().TestFilteredDeleteEvent(sess_id, p, d); },
      [this, kept = std::shared_ptr<std::vector<mount_points::Kept>>()](
          const ustring& p, const FileList::Attribute& record, QueueSink::Marks& marks) mutable {
        // The content decides here, not in an upload queued for it: such an
        // upload of an unchanged file would merge with a server change of
        // the path queued meanwhile (a remove held for a volume, say) and
        // end it with nothing sent.
        ustring full = context_.root_entry.local_path;
        full += p;
        // The file is judged by the volume it is on; the kept mount points
        // are read at the comparison's first content check, once.
        if (!kept) {
          kept = std::make_shared<std::vector<mount_points::Kept>>();
          FileEventDB* db = GetEventDatabase();
          if (db == nullptr || mount_points::KeptNow(*db, context_.root_entry.local_path, *kept) != 0) {
            kept.reset();
            return LocalCheck::kModified;  // logged; the upload's check judges it
          }
        }
        const platform::TimeKeeping times = volume_times::InFolder(
            *kept, context_.root_entry.local_path, mount_points::SessionParent(p), context_.root_entry.times);
        return Local([&marks](FileEventDB::Confirmed mark) { marks.push_back(std::move(mark)); })
            .AsRecorded(p, full, LocalState::RecordedFile::Of(record), times);
      },
      [this](const QueueSink::Marks& marks) { (void)Rows().KeepTaken(marks); });  // logged there
}
