// The local side of the event in hand: modification checks, hashes,
// signatures and the comparison of a local folder with its records.
#include "worker/local_state.h"

#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "delta/simple_file_reader.h"
#include "session/file_event_db.h"
#include "session/file_list.h"
#include "session/string_buffer.h"
#include "worker/walk_folders.h"
#include "worker/worker_log.h"

namespace {

struct Recorded {
  bool is_dir = false;
  uint64_t size = 0;
  uint32_t mtime = 0;
};

// Walks the folder `dir` and reports whether any entry is missing from
// `records` (keyed by the path below `dir`, "/a/b") or differs from its
// record. A folder that cannot be listed counts as changed, and so does an
// entry whose path does not fit PATH_MAX: no step can sync it, so the
// server cannot hold its bytes. Iterative, with the descriptors of
// WalkFolders; stops at the first difference.
bool SubtreeDiffers(const ustring& dir, const std::map<std::string, Recorded>& records, bool msdos) {
  struct Frame {
    std::string full;  // the folder's full path
    std::string rel;   // its path below `dir`; "" for `dir` itself
    std::vector<DIR_ENTRY> entries;
    size_t next = 0;
  };
  WalkFolders folders(true);
  std::vector<Frame> frames;
  frames.push_back(Frame{dir.c_str_utf8(), "", {}, 0});
  if (folders.Enter(dir, &frames.back().entries) != WalkFolders::Listing::kListed) return true;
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
      return true;
    }
    std::string path = frame.rel + "/" + name;
    const auto it = records.find(path);
    if (it == records.end()) return true;
    if (entry.type == FT_DIR) {
      if (!it->second.is_dir) return true;
      Frame child{std::move(full), std::move(path), {}, 0};
      if (folders.Enter(entry.name, &child.entries) != WalkFolders::Listing::kListed) return true;
      frames.push_back(std::move(child));  // `frame` and `entry` are invalid from here
    } else if (entry.type == FT_FILE) {
      const uint32_t mtime = msdos ? entry.mtime & ~1u : entry.mtime;
      if (it->second.is_dir || it->second.size != entry.size || it->second.mtime != mtime) return true;
    } else {
      return true;  // links and special files are never recorded
    }
  }
  return false;
}

}  // namespace

bool LocalState::LocalFolderChanged() const {
  FileEventDB* db = place_.event_db;
  if (db == nullptr) return true;
  StringBuffer buf;
  FileList list(buf);
  if (db->getFileList(&list, place_.path) != 0) return true;
  std::map<std::string, Recorded> records;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    records[it->path.c_str_utf8()] = Recorded{it->is_dir(), it->attr.size, it->attr.mtime};
  }
  return SubtreeDiffers(place_.full_path, records, place_.msdos);
}

bool LocalState::LocallyModified(const FILE_INFO& info, const DBFileInfo& record, const ustring& hash) const {
  const char* path = info.path.c_str_utf8();
  if (info.type == FT_DIR) {
    if (record.fileType != 0) return false;
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' appears as FILE in database, but now it is a directory\n",
               path);
    return true;
  }
  if (record.fileType == 1) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' appears as DIR in database, but now it is a file\n",
               path);
    return true;
  }
  if (info.type != FT_FILE) return false;
  if (info.size != record.fileSize || info.mtime != record.fileModTime) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is modified (size and mtime not match)\n", path);
    return true;
  }
  if (!hash.empty() && hash != record.fileCheckSum) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is modified (hash does not match)\n", path);
    return true;
  }
  // A record read from its file within the file's last second cannot vouch
  // for it by size and time: a write later in that second leaves both as
  // they were. The record's signature was written by that read; unless it
  // is from a later second than the file's time, the content decides.
  if (hash.empty() && TakenWithinItsSecond(record)) {
    ustring md4;
    if (CalculateMD4(place_.full_path, md4) != 0 || md4 != record.fileCheckSum) {
      WORKER_LOG(L_INFO,
                 "[INFO] worker(%d): ModificationCheck: '%s' is modified (hash; recorded within its last second)\n",
                 path);
      return true;
    }
  }
  if (place_.force_hash && place_.force_hash()) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): ModificationCheck: '%s' is modified (force hash check needed)\n", path);
    return true;
  }
  return false;
}

bool LocalState::TakenWithinItsSecond(const DBFileInfo& record) const {
  if (record.signaturePath.empty()) return false;
  FILE_INFO signature;
  if (FSStat(record.signaturePath, signature, true) < 0 || !signature.isExist) return false;
  // Even seconds on MS-DOS: a write in the second after the recorded one
  // shows the recorded time too.
  const uint64_t last = uint64_t{record.fileModTime} + (place_.msdos ? 1 : 0);
  return signature.mtime <= last;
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
