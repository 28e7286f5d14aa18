// EventTests: whether the event in hand may cross to the other side. Each
// direction (upload, download, the remove on either side) runs the session's
// white list, the system rules and the session's black list (path, path
// length, size), holds back what selective sync keeps local in the FilterDB,
// and answers a FilterVerdict: carry the event out, finish it without action,
// or fail with a daemon code.
//
// Built per use by the worker from its event context (Worker::Tests), or by a
// test on its own context; it holds references and copies nothing, and never
// reaches the worker. Called on the worker's thread only (or a test's while no
// worker runs on the context); it takes no lock of its own: the session's
// rule lists and the FilterDB take theirs inside each call. It reads the disk
// (the upload's lock and size checks, the volume's type) and writes only
// held-back rows into the FilterDB.
//
// Log component "worker_debug"; the lines keep the worker's texts and quote
// the worker's id where the worker's own lines do.
#ifndef WORKER_EVENT_TESTS_H_
#define WORKER_EVENT_TESTS_H_

#include <cstdint>

#include "foundation/ustring.h"
#include "session/event.h"
#include "worker/event_context.h"
#include "worker/filter_verdict.h"
#include "worker/notify_event_type.h"

class BlackList2;
class FilterDB;
class ForceHashCheckListCpp;
class WhiteListCpp;
struct FilterLocalEvent;

// The length of `text` in UTF-16 code units (two for a character above
// U+FFFF), counted from its UTF-8 bytes: the unit the path-length rules use.
uint64_t Utf16Length(const ustring& text);

class EventTests {
 public:
  // What the tests work with; each must outlive the EventTests.
  struct Environment {
    // The event in hand, its paths, its record and its session's rule
    // lists (root_entry); only read.
    const EventContext& context;
    // The sessions' held-back local events (selective sync).
    FilterDB& filters;
    // The system rules, tested before the session's own black list.
    const BlackList2& system_rules;
    // Set by the four direction tests: NOTIFY_NONE at their start,
    // NOTIFY_FILTERED when a rule held the event back.
    NotifyEventType& notify;
    // Quoted by the log lines that name the worker.
    int worker_id;
  };

  explicit EventTests(const Environment& with) : with_(with) {}

  // ---- The direction tests: carry out, finish (filtered), or fail. ----
  // A local change going up: the common filter (held back and recorded
  // when selective sync), ERR_LOCKED_FILE for a file that cannot be read,
  // ERR_SYS when it cannot be examined, then the system's and the
  // session's size rules (the session's selective-sync size recorded). A
  // vanished file is carried out: the upload finishes it itself.
  FilterVerdict TestUploadLocalFilter();
  // A server change coming down: the common filter, then the size rules on
  // the event's size (a forced download, sync id MAX_SYNC_ID, tests the
  // recorded size, and nothing when there is no record), then a file of
  // 4 GiB or more on a vfat session is finished (the notification stays
  // NOTIFY_NONE).
  FilterVerdict TestDownloadRemoteFilter();
  // A server remove applied locally: the common filter alone.
  FilterVerdict TestRemoveLocalFilter();
  // A local remove going up: the common filter (selective sync recorded);
  // for a recorded file whose path is held back, the held-back row becomes
  // a removal and the event is finished (ERR_SYS when that row cannot be
  // written: retried); then the session's size rule on the recorded size.
  FilterVerdict TestRemoveRemoteFilter();

  // The rescan's test for a recorded path missing on disk: true when a
  // selective-sync path-prefix rule of the session holds it back (a row is
  // written; a failed write is logged).
  bool TestFilteredDeleteEvent(uint64_t sess_id, const ustring& path, bool is_dir);
  // 0 or a FILTER_* code: white list, then the black lists.
  int TestCommonFilter();
  // 0 accepted, -1 not on the white list (folders, the root and a session
  // without a white list always pass).
  int TestWhiteList();
  // 0 or a FILTER_* code of the system rules, then the session's, for a
  // file or a folder at `path` whose local path is `full_path`.
  int TestFilePath(const ustring& path, const ustring& full_path);
  int TestDirectory(const ustring& path, const ustring& full_path);
  // TestDirectory or TestFilePath for the event in hand.
  int TestBlackListPath();
  // 1 force a hash check, 0 no, -1 for the root or an empty path.
  int TestForceHash();
  // Stores a local event as held back; 0 (a failed write is logged; a
  // server event is not stored).
  int AddFilteredEventToDB(const Event& ev, int filter_type);
  // The held-back row of `ev` with `filter_type` in `out`; 0.
  int ConvertToFilteredEvent(const Event& ev, int filter_type, FilterLocalEvent& out);
  // Whether the session folder is on vfat, where no file reaches 4 GiB.
  bool IsVfatSession() const;

 private:
  // The session's lists (root_entry's); null when the session has none.
  const BlackList2* GetBlackList() const;
  const WhiteListCpp* GetWhiteList() const;
  const ForceHashCheckListCpp* GetForceHashCheckList() const;

  Environment with_;
};

// Whether an upload renames a local entry of this name before it goes up
// (blank at either end, "." at the end): the server holds no such name.
// False for the empty name.
bool NameToRename(const ustring& base_name);

#endif  // WORKER_EVENT_TESTS_H_
