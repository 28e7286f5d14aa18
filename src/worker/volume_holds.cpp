#include "worker/volume_holds.h"

#include "foundation/file_op.h"
#include "session/db_file_info.h"

namespace volume_holds {

namespace {

// Whether a file time `found` on a volume keeping `times` is the recorded
// `recorded`: FAT and exFAT keep the even second only.
bool SameTime(uint32_t found, uint32_t recorded, platform::TimeKeeping times) {
  if (times == platform::TimeKeeping::kEvenSeconds) return (found & ~1u) == (recorded & ~1u);
  return found == recorded;
}

}  // namespace

LocalCheck Holds(FileEventDB& db, const ustring& session_folder, const ustring& path, bool is_dir,
                 platform::TimeKeeping times, const LocalState* reader) {
  ustring full = session_folder;
  full += path;
  FILE_INFO info;
  if (FSStat(full, info, false) != 0 || !info.isExist) return LocalCheck::kModified;
  if (is_dir || info.type == FT_DIR) {
    return is_dir && info.type == FT_DIR ? LocalCheck::kAsRecorded : LocalCheck::kModified;
  }
  DBFileInfo record;
  if (info.type != FT_FILE || db.getEventInfo(path, record) != 1) return LocalCheck::kModified;
  if (info.size != record.fileSize) return LocalCheck::kModified;
  if (SameTime(info.mtime, record.fileModTime, times)) {
    return reader == nullptr ? LocalCheck::kAsRecorded
                             : reader->AsRecorded(path, full, LocalState::RecordedFile::Of(record), times);
  }
  if (reader == nullptr || record.fileCheckSum.empty()) return LocalCheck::kModified;
  // The same size at another time: a copy of the recorded content keeps
  // the time its own file system gave it.
  ustring md4;
  if (reader->CalculateMD4(full, md4) != 0) {
    return reader->Aborted() ? LocalCheck::kUnknown : LocalCheck::kModified;
  }
  return md4 == record.fileCheckSum ? LocalCheck::kAsRecorded : LocalCheck::kModified;
}

}  // namespace volume_holds
