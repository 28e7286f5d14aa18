// The event tests: whether an event may cross to the other side.
#include "worker/event_tests.h"

#include "filter/black_list2.h"
#include "filter/filter_codes.h"
#include "filter/filter_db.h"
#include "filter/force_hash_check_list_cpp.h"
#include "filter/white_list_cpp.h"
#include "foundation/file_op.h"
#include "platform/fs_type.h"
#include "transport/error_code.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

// The last component of a "/"-separated path.
ustring BaseName(const ustring& path) {
  // If there is no slash, the whole path is returned, and a trailing slash gives an empty name.
  // For example, "/docs/a.txt" gives "a.txt".
  const size_t slash = path.find_last_of('/');
  return slash == ustring::npos ? path : path.substr(slash + 1);
}

// These are the three filter codes whose blocked local events are written to the filter database
// by the upload and remote-remove tests. Other codes, such as the session's file-size code, are
// recorded only where tested explicitly.
bool IsSelectiveSyncCode(int r) {
  return r == FILTER_EXT_SELECTIVE_SYNC || r == FILTER_PATH_PREFIX_SELECTIVE_SYNC || r == FILTER_NAME_SELECTIVE_SYNC;
}

// The largest file a FAT volume holds is one byte short of 4 GiB.
constexpr uint64_t kFatFileLimit = 0xFFFFFFFFull;

}  // namespace

// This is the session's black list taken from root_entry. Every caller treats a null pointer as no
// session rules.
const BlackList2* EventTests::GetBlackList() const { return with_.context.root_entry.black_list.operator->(); }

const WhiteListCpp* EventTests::GetWhiteList() const { return with_.context.root_entry.white_list.operator->(); }

// This is the session's force-hash-check list. TestForceHash treats a null pointer as no list,
// which means no forced hash.
const ForceHashCheckListCpp* EventTests::GetForceHashCheckList() const {
  return with_.context.root_entry.force_hash_check_list.operator->();
}

// Continuation bytes (10xxxxxx) are skipped, and the bytes are not validated. For example, "é" (C3
// A9) counts 1 unit, U+1F600 (F0 9F 98 80) counts 2, so "aé😀" gives 4.
uint64_t Utf16Length(const ustring& text) {
  // Every sequence of UTF-8 is one UTF-16 unit, except the four-byte ones
  // (above U+FFFF), which are a surrogate pair: count lead bytes.
  uint64_t units = 0;
  for (size_t i = 0; i < text.length(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The system rules run before the session's: length first, then the path. The first nonzero filter
// code wins, and 0 means every test passed. Length is counted in UTF-16 units of the full local
// path, while the path test gets the session-relative path.
int EventTests::TestFilePath(const ustring& path, const ustring& full_path) {
  const uint64_t n = Utf16Length(full_path);
  const BlackList2* system = &with_.system_rules;
  int r = system->TestFullPathSize(n);
  if (r == 0) r = system->TestFilePath(path);
  const BlackList2* session = GetBlackList();
  if (r == 0 && session != nullptr) r = session->TestFullPathSize(n);
  if (r == 0 && session != nullptr) r = session->TestFilePath(path);
  return r;
}

// This works like TestFilePath, with directory-path rules in place of file-path rules, and the
// same order and first-failure result.
int EventTests::TestDirectory(const ustring& path, const ustring& full_path) {
  const uint64_t n = Utf16Length(full_path);
  const BlackList2* system = &with_.system_rules;
  int r = system->TestFullPathSize(n);
  if (r == 0) r = system->TestDirectoryPath(path);
  const BlackList2* session = GetBlackList();
  if (r == 0 && session != nullptr) r = session->TestFullPathSize(n);
  if (r == 0 && session != nullptr) r = session->TestDirectoryPath(path);
  return r;
}

// Only files are tested, by their last component. Folders, an empty path and "/" always pass. It
// returns 0 or -1, never a filter code.
int EventTests::TestWhiteList() {
  const Event& ev = with_.context.current_event;
  if (ev.isDir() || ev.m_path.empty() || ev.m_path == "/") return 0;
  const WhiteListCpp* list = GetWhiteList();
  // A session without a white list (none loaded) restricts nothing.
  if (list == nullptr) return 0;
  return list->Test(BaseName(ev.m_path)) == 0 ? 0 : -1;
}

int EventTests::TestBlackListPath() {
  const EventContext& context = with_.context;
  const Event& ev = context.current_event;
  if (ev.isDir()) {
    const int r = TestDirectory(ev.m_path, context.full_path);
    if (r != 0) {
      WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): TestBlackListPath: Directory '%s' (blocked: %d)\n",
                 ev.m_path.c_str_utf8(), r);
    }
    return r;
  }
  const int r = TestFilePath(ev.m_path, context.full_path);
  if (r != 0) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): TestBlackListPath: File '%s' (blocked: %d)\n", ev.m_path.c_str_utf8(),
               r);
  }
  return r;
}

// A white-list refusal is reported as FILTER_EXT_SELECTIVE_SYNC, so callers record it like an
// extension selective-sync block. The black list is asked only when the white list passes.
int EventTests::TestCommonFilter() {
  if (TestWhiteList() != 0) return FILTER_EXT_SELECTIVE_SYNC;
  return TestBlackListPath();
}

// The order is: common filter, lock check, stat, system size limit, session size limit. notify is
// reset first and set to NOTIFY_FILTERED only on the Finish paths. A locked file or failed stat
// returns Fail with an error code instead of finishing the event.
FilterVerdict EventTests::TestUploadLocalFilter() {
  const EventContext& context = with_.context;
  const Event& ev = context.current_event;
  with_.notify = NOTIFY_NONE;
  int r = TestCommonFilter();
  if (r != 0) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", ev.m_path.c_str_utf8(), r);
    if (IsSelectiveSyncCode(r)) (void)AddFilteredEventToDB(ev, r);
    with_.notify = NOTIFY_FILTERED;
    return FilterVerdict::Finish();
  }
  if (isFileLocked(context.full_path, GENERIC_READ)) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n",
               with_.worker_id, context.full_path.c_str_utf8());
    return FilterVerdict::Fail(ERR_LOCKED_FILE);
  }
  FILE_INFO info;
  if (context.GetFilesystemInfo(info) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Failed to get file status for '%s'.\n", ev.m_path.c_str_utf8());
    return FilterVerdict::Fail(ERR_SYS);
  }
  if (!info.isExist) return FilterVerdict::CarryOut();  // the upload finishes a vanished file itself
  // A system size refusal is never written to the filter database. Only the session's
  // FILTER_FILE_SIZE_SELECTIVE_SYNC is, just below.
  r = with_.system_rules.TestFileSize(info.size);
  if (r != 0) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", ev.m_path.c_str_utf8(), r);
    with_.notify = NOTIFY_FILTERED;
    return FilterVerdict::Finish();
  }
  const BlackList2* session = GetBlackList();
  r = session != nullptr ? session->TestFileSize(info.size) : 0;
  if (r != 0) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", ev.m_path.c_str_utf8(), r);
    if (r == FILTER_FILE_SIZE_SELECTIVE_SYNC) (void)AddFilteredEventToDB(ev, r);
    with_.notify = NOTIFY_FILTERED;
    return FilterVerdict::Finish();
  }
  return FilterVerdict::CarryOut();
}

// Filtered downloads are never written to the filter database. A forced download (MAX_SYNC_ID) is
// size-tested against the recorded size. Without a record it returns CarryOut at once, skipping
// both size tests and the vfat check.
FilterVerdict EventTests::TestDownloadRemoteFilter() {
  const EventContext& context = with_.context;
  const Event& ev = context.current_event;
  uint64_t size = ev.m_data_size;
  with_.notify = NOTIFY_NONE;
  int r = TestCommonFilter();
  if (r != 0) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", ev.m_path.c_str_utf8(), r);
    with_.notify = NOTIFY_FILTERED;
    return FilterVerdict::Finish();
  }
  if (ev.m_sync_id == MAX_SYNC_ID) {
    if (context.database_record.syncID == 0) {
      WORKER_LOG(L_WARNING,
                 "[WARNING] worker(%d): Force download '%s' but cannot find any record in event DB. file size "
                 "filter will NOT work.\n",
                 context.full_path.c_str_utf8());
      return FilterVerdict::CarryOut();
    }
    size = context.database_record.fileSize;
  }
  r = with_.system_rules.TestFileSize(size);
  const BlackList2* session = GetBlackList();
  if (r == 0 && session != nullptr) r = session->TestFileSize(size);
  if (r != 0) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n", ev.m_path.c_str_utf8(), r);
    with_.notify = NOTIFY_FILTERED;
    return FilterVerdict::Finish();
  }
  // Asked of vfat alone: exFAT holds files of 4 GiB and more.
  if (ev.m_data_size >= kFatFileLimit && IsVfatSession()) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' (file system is not support large file)\n",
               ev.m_path.c_str_utf8());
    return FilterVerdict::Finish();
  }
  return FilterVerdict::CarryOut();
}

// Only the common filter applies to a local removal, and nothing is written to the filter
// database.
FilterVerdict EventTests::TestRemoveLocalFilter() {
  const Event& ev = with_.context.current_event;
  with_.notify = NOTIFY_NONE;
  const int r = TestCommonFilter();
  if (r == 0) return FilterVerdict::CarryOut();
  WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' (blocked: %d)\n", ev.m_path.c_str_utf8(), r);
  with_.notify = NOTIFY_FILTERED;
  return FilterVerdict::Finish();
}

// After the common filter, folders and paths without a record are carried out. A file whose path
// holds a filtered local event has that row overwritten by one converted from this removal with
// filter type 0. Otherwise the recorded size is tested against the session's size rules.
FilterVerdict EventTests::TestRemoveRemoteFilter() {
  const EventContext& context = with_.context;
  const Event& ev = context.current_event;
  with_.notify = NOTIFY_NONE;
  int r = TestCommonFilter();
  if (r != 0) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n", ev.m_path.c_str_utf8(), r);
    if (IsSelectiveSyncCode(r)) (void)AddFilteredEventToDB(ev, r);
    with_.notify = NOTIFY_FILTERED;
    return FilterVerdict::Finish();
  }
  if (ev.isDir() || context.database_record.syncID == 0) return FilterVerdict::CarryOut();
  FilterLocalEvent held;
  if (with_.filters.getLocalFilteredEventByPath(ev.m_sess_id, ev.m_path, held) == 1) {
    WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n", ev.m_path.c_str_utf8(), 0);
    FilterLocalEvent gone;
    (void)ConvertToFilteredEvent(ev, 0, gone);
    // Unlike AddFilteredEventToDB, a failed write here fails the event with ERR_SYS instead of
    // only logging.
    if (with_.filters.setLocalFilteredEvent(gone) != 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): Failed to setLocalFilteredEvent for session '%llu', path '%s' .\n",
                 static_cast<ull>(ev.m_sess_id), ev.m_path.c_str_utf8());
      // A failed write is retried.
      return FilterVerdict::Fail(ERR_SYS);
    }
    with_.notify = NOTIFY_FILTERED;
    return FilterVerdict::Finish();
  }
  const BlackList2* session = GetBlackList();
  r = session != nullptr ? session->TestFileSize(context.database_record.fileSize) : 0;
  if (r == 0) return FilterVerdict::CarryOut();
  WORKER_LOG(L_WARNING, "[WARNING] worker(%d): Filtered Event: '%s' ((blocked: %d)\n", ev.m_path.c_str_utf8(), r);
  if (r == FILTER_FILE_SIZE_SELECTIVE_SYNC) (void)AddFilteredEventToDB(ev, r);
  with_.notify = NOTIFY_FILTERED;
  return FilterVerdict::Finish();
}

// Only the session's list is asked, and only a path-prefix selective-sync block counts. It returns
// true when that block applies even if the row could not be written; that failure is only logged.
// Only files get a base name.
bool EventTests::TestFilteredDeleteEvent(uint64_t sess_id, const ustring& path, bool is_dir) {
  const BlackList2* session = GetBlackList();
  if (session == nullptr) return false;
  const int r = is_dir ? session->TestDirectoryPath(path) : session->TestFilePath(path);
  if (r != FILTER_PATH_PREFIX_SELECTIVE_SYNC) return false;
  FilterLocalEvent held;
  held.sess_id = sess_id;
  held.path = path;
  held.event_type = Event::EV_REMOVE;
  held.is_exist = 0;
  held.file_type = is_dir ? 1 : 0;
  held.filtered_type = FILTER_PATH_PREFIX_SELECTIVE_SYNC;
  if (!is_dir) held.base_name = BaseName(path);
  WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): TestFilteredDeleteEvent: filter '%s' (blocked: %d)\n", path.c_str_utf8(),
             r);
  if (with_.filters.setLocalFilteredEvent(held) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Failed to set LocalFilteredEvent for session '%llu', path '%s' .\n",
               static_cast<ull>(sess_id), path.c_str_utf8());
  }
  return true;
}

int EventTests::AddFilteredEventToDB(const Event& ev, int filter_type) {
  // Only local events are recorded. The result is 0 in every case, including a failed write, which
  // is only logged.
  if (ev.isServerEvent()) return 0;
  FilterLocalEvent held;
  (void)ConvertToFilteredEvent(ev, filter_type, held);
  if (with_.filters.setLocalFilteredEvent(held) != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): Failed to setLocalFilteredEvent for session '%llu', path '%s' .\n",
               static_cast<ull>(ev.m_sess_id), ev.m_path.c_str_utf8());
  }
  return 0;
}

// Folders get file_type 1 and an empty base name. is_exist is 0 only for a removal, so a remove
// event's row marks the object as gone. It always returns 0.
int EventTests::ConvertToFilteredEvent(const Event& ev, int filter_type, FilterLocalEvent& out) {
  if (worker_log::On(Logger::L_DEBUG)) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): ConvertToFilteredEvent: event = %s\n", ev.toString().c_str_utf8());
  }
  out.path = ev.m_path;
  out.file_checksum = ev.m_data_hash;
  out.base_name = ev.isDir() ? ustring() : BaseName(ev.m_path);
  out.sess_id = ev.m_sess_id;
  out.file_size = ev.m_data_size;
  out.event_type = static_cast<uint32_t>(ev.m_type);
  out.file_mod_time = ev.m_time;
  out.file_type = ev.isDir() ? 1 : 0;
  out.filtered_type = filter_type;
  out.is_exist = ev.m_type == Event::EV_REMOVE ? 0 : 1;
  return 0;
}

// An empty path or "/" gives -1. A session without a list gives 0. Otherwise the list's own result
// for the last component is returned.
int EventTests::TestForceHash() {
  const ustring& path = with_.context.current_event.m_path;
  if (path.empty() || path == "/") return -1;
  const ForceHashCheckListCpp* list = GetForceHashCheckList();
  if (list == nullptr) return 0;
  return list->Test(BaseName(path));
}

// A failed file-system query counts as not vfat, so the large-file check is then skipped.
bool EventTests::IsVfatSession() const {
  unsigned long f_type = 0;
  return platform::FsTypeOfPath(with_.context.root_entry.local_path.c_str_utf8(), &f_type) == 0 &&
         platform::IsVfatType(f_type);
}

// True when the name begins or ends with a space, or ends with a period. For example, " a" and
// "a." are true, while "a .b" is false.
bool NameToRename(const ustring& base_name) {
  // An empty name has no first or last byte to look at.
  if (base_name.empty()) return false;
  const char first = base_name[0];
  const char last = base_name[base_name.length() - 1];
  return first == ' ' || last == ' ' || last == '.';
}
