// The local side of the event in hand: modification checks, hashes,
// signatures and the comparison of a local folder with its records.
#include "worker/local_state.h"

#include <climits>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delta/simple_file_reader.h"
#include "session/file_event_db.h"
#include "session/file_list.h"
#include "session/mount_points.h"
#include "session/string_buffer.h"
#include "session/volume_times.h"
#include "worker/record_vouch.h"
#include "worker/walk_folders.h"
#include "worker/worker_log.h"

namespace {

struct Recorded {
  bool is_dir = false;
  FileList::Attribute attr;  // as the records listing carries it
};

// The content check of a file whose size and time match its record:
// (full path, path below the folder, its record) -> the answer.
using SameContent = std::function<LocalCheck(const std::string& full, const std::string& rel, const Recorded&)>;

// Walks the folder `dir` and reports whether any entry is missing from
// `records` (keyed by the path below `dir`, "/a/b") or differs from its
// record; a file that matches its record by size and time is left to
// `same_content`. A folder that cannot be listed counts as changed, and so
// does an entry whose path does not fit PATH_MAX: no step can sync it, so
// the server cannot hold its bytes. Iterative, with the descriptors of
// WalkFolders; stops at the first difference, or at the first kUnknown.
LocalCheck SubtreeDiffers(const ustring& dir, const std::map<std::string, Recorded>& records, bool msdos,
                          const SameContent& same_content) {
  struct Frame {
    std::string full;  // the folder's full path
    std::string rel;   // its path below `dir`; "" for `dir` itself
    std::vector<DIR_ENTRY> entries;
    size_t next = 0;
  };
  WalkFolders folders(true);
  std::vector<Frame> frames;
  frames.push_back(Frame{dir.c_str_utf8(), "", {}, 0});
  if (folders.Enter(dir, &frames.back().entries) != WalkFolders::Listing::kListed) return LocalCheck::kModified;
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.entries.size()) {
      frames.pop_back();
      folders.Leave();
      continue;
    }
    const DIR_ENTRY& entry = frame.entries[frame.next++];
    const std::string name = entry.name.c_str_utf8();
    std::string full = frame.full + "/" + name;
    if (full.size() >= PATH_MAX) {
      WORKER_LOG(L_WARNING, "[WARNING] worker(%d): '%s' is too long a path to be synchronised, kept as a change\n",
                 full.c_str());
      return LocalCheck::kModified;
    }
    std::string path = frame.rel + "/" + name;
    const auto it = records.find(path);
    if (it == records.end()) return LocalCheck::kModified;
    if (entry.type == FT_DIR) {
      if (!it->second.is_dir) return LocalCheck::kModified;
      Frame child{std::move(full), std::move(path), {}, 0};
      if (folders.Enter(entry.name, &child.entries) != WalkFolders::Listing::kListed) return LocalCheck::kModified;
      frames.push_back(std::move(child));  // `frame` and `entry` are invalid from here
    } else if (entry.type == FT_FILE) {
      const uint32_t mtime = msdos ? entry.mtime & ~1u : entry.mtime;
      if (it->second.is_dir || it->second.attr.size != entry.size || it->second.attr.mtime != mtime) {
        return LocalCheck::kModified;
      }
      const LocalCheck content = same_content(full, path, it->second);
      if (content != LocalCheck::kAsRecorded) return content;
    } else {
      return LocalCheck::kModified;  // links and special files are never recorded
    }
  }
  return LocalCheck::kAsRecorded;
}

}  // namespace

LocalCheck LocalState::LocalFolderChanged() const {
  FileEventDB* db = place_.event_db;
  if (db == nullptr) return LocalCheck::kModified;
  StringBuffer buf;
  FileList list(buf);
  if (db->getFileList(&list, place_.path) != 0) return LocalCheck::kModified;
  std::map<std::string, Recorded> records;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    records[it->path.c_str_utf8()] = Recorded{it->is_dir(), it->attr};
  }
  const ustring below = place_.path == "/" ? ustring() : place_.path;
  // Each file is judged by the volume it is on: the kept mount points are
  // read once for the walk (none kept: the session folder's answer).
  std::vector<mount_points::Kept> kept;
  if (mount_points::KeptNow(*db, place_.session_folder, kept) != 0) return LocalCheck::kModified;  // logged
  auto same_content = [&](const std::string& full, const std::string& rel, const Recorded& r) {
    ustring path = below;
    path += rel.c_str();
    const platform::TimeKeeping times =
        volume_times::InFolder(kept, place_.session_folder, mount_points::SessionParent(path), place_.session_times);
    return AsRecorded(path, ustring(full.c_str()), RecordedFile::Of(r.attr), times);
  };
  return SubtreeDiffers(place_.full_path, records, place_.msdos, same_content);
}

LocalCheck LocalState::LocallyModified(const FILE_INFO& info, const DBFileInfo& record, const ustring& hash) const {
  const char* path = info.path.c_str_utf8();
  if (info.type == FT_DIR) {
    if (record.fileType != 0) return LocalCheck::kAsRecorded;
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' appears as FILE in database, but now it is a directory\n",
               path);
    return LocalCheck::kModified;
  }
  if (record.fileType == 1) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' appears as DIR in database, but now it is a file\n",
               path);
    return LocalCheck::kModified;
  }
  if (info.type != FT_FILE) return LocalCheck::kAsRecorded;
  if (info.size != record.fileSize || info.mtime != record.fileModTime) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is modified (size and mtime not match)\n", path);
    return LocalCheck::kModified;
  }
  if (!hash.empty() && hash != record.fileCheckSum) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is modified (hash does not match)\n", path);
    return LocalCheck::kModified;
  }
  if (hash.empty()) {
    const LocalCheck content = AsRecorded(place_.path, place_.full_path, RecordedFile::Of(record), place_.times);
    if (content == LocalCheck::kUnknown) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is undecided (its content check was broken off)\n",
                 path);
      return content;
    }
    if (content == LocalCheck::kModified) return content;
  }
  if (place_.force_hash && place_.force_hash()) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is modified (force hash check needed)\n", path);
    return LocalCheck::kModified;
  }
  return LocalCheck::kAsRecorded;
}

LocalCheck LocalState::AsRecorded(const ustring& path, const ustring& full, const RecordedFile& record,
                                  platform::TimeKeeping times) const {
  const bool marked = record.taken.how != RecordTaken::How::kUnknown;
  std::optional<int64_t> signed_at;
  auto signature_time = [&]() {
    const ustring signature = record.signature != nullptr ? *record.signature
                              : place_.event_db != nullptr ? place_.event_db->signatureFileOf(record.record_id)
                                                           : ustring();
    signed_at = record_vouch::SignatureAt(signature)();
    return signed_at;
  };
  if (record_vouch::Vouches(record.taken, record.mtime, times, signature_time)) {
    // Without a mark, a signature that vouches was written by the read that
    // took the record: kept as that read's mark, it decides alike from now
    // on without the signature's look. A record without a signature file
    // stays as it is.
    ustring sum;
    if (!marked && signed_at.has_value() && RecordedSum(record, sum)) {
      Confirm(path, record, sum, record_vouch::Read(*signed_at));
    }
    return LocalCheck::kAsRecorded;
  }
  WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is read: size and time do not vouch for it\n",
             full.c_str_utf8());
  const time_t read_start = time(nullptr);
  ustring md4;
  if (CalculateMD4(full, md4) != 0) {
    // Broken off by the abort word: undecided, judged again. A file that
    // cannot be read counts as changed, as it always has: that answer keeps
    // the user's copy, where an undecided one would hand the event back for
    // as long as the read fails.
    return abort_flag_.load() != 0 ? LocalCheck::kUnknown : LocalCheck::kModified;
  }
  // A record gone meanwhile describes nothing: the file counts as changed.
  ustring sum;
  if (!RecordedSum(record, sum) || md4 != sum) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is modified (hash; size and time do not vouch)\n",
               full.c_str_utf8());
    return LocalCheck::kModified;
  }
  if (const std::optional<RecordTaken> mark = record_vouch::Confirmed(read_start, record.mtime, times)) {
    Confirm(path, record, sum, *mark);
  }
  return LocalCheck::kAsRecorded;
}

bool LocalState::RecordedSum(const RecordedFile& record, ustring& sum) const {
  if (record.checksum != nullptr) {
    sum = *record.checksum;
    return true;
  }
  return place_.event_db != nullptr && place_.event_db->checksumOf(record.record_id, sum) == 1;
}

void LocalState::Confirm(const ustring& path, const RecordedFile& record, const ustring& checksum,
                         const RecordTaken& taken) const {
  if (!place_.confirmed) return;
  place_.confirmed(FileEventDB::Confirmed{path, record.size, record.mtime, checksum, taken});
}

int LocalState::CalculateMD4(const ustring& path, ustring& md4) const {
  SimpleFileReader reader;
  reader.setAbortFlag(&abort_flag_);
  reader.setFile(path);
  reader.setHashString(md4);
  if (reader.readFile() < 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): CaculateMD4: Failed to calculate checksum for '%s'\n",
               worker_id_, path.c_str_utf8());
    return -1;
  }
  return 0;
}

ErrorCode LocalState::SignLocal(TempFile& signature) const {
  // The signature written so far is that of the refused content.
  ustring md4;
  SimpleFileReader reader;
  reader.setAbortFlag(&abort_flag_);
  reader.setFile(place_.full_path);
  reader.setHashString(md4);
  reader.setSignature(signature.getPath(), 2048, 8);
  return reader.readFile() < 0 ? ERR_SYS : ERR_OK;
}
