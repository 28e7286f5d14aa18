// The one rule for when a file's record vouches for the file: whether a
// file found with its record's size and whole-second time may be taken to
// hold the recorded content unread, or the content must decide (its MD4
// against the record's).
//
// Size and time vouch for a file the daemon placed itself (a download or a
// merge set the file's time, and any later write sets another), unless the
// placement fell within the file's own recorded second (a write in that
// same second leaves size and time as placed); and for a file hashed by a
// read that began in a later second than the file's time (no write since
// the read began can have left that time). The file system the file is on
// decides the last second a recorded time covers (platform::TimeKeeping):
// on one that keeps even seconds (MS-DOS) it covers one more second; on a
// network file system, whose times come from the server's clock, which may
// lag this machine's, it covers a margin of kOtherClockMargin seconds, and
// a placement vouches only when it began past that margin (a file time
// ahead of this clock is no proof there). A record that
// keeps no mark (an older build's) falls back to the time of its signature
// file, which the read that took the record wrote: a signature from a later
// second than the recorded time vouches, and so does a record without a
// signature file, as before. Such a record gets a mark at its first check
// (LocalState::AsRecorded): a signature that vouches becomes a read at its
// second, which decides alike, and a read that confirms the content marks
// the record with the read's start.
//
// Used by LocalState::AsRecorded (the file checks, the folder-delete check
// and the rescan's comparison) and the expansion's FolderScan::AsRecorded.
// Pure but for the signature look of a record without a mark.
#ifndef WORKER_RECORD_VOUCH_H_
#define WORKER_RECORD_VOUCH_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

#include "foundation/ustring.h"
#include "platform/fs_type.h"
#include "session/record_taken.h"

namespace record_vouch {

using platform::TimeKeeping;

// On a file system with another clock: how far past a file's time a read or
// a placement must begin to vouch for it. Most files are older than that,
// so that a start still reads none it knows there; a clock lagging by more
// is not covered.
inline constexpr int64_t kOtherClockMargin = 60;

// The record's signature file's modification time (Unix seconds), or none
// when there is no signature file. Asked only for a record without a mark.
using SignatureTime = std::function<std::optional<int64_t>()>;

// Whether size and time vouch for a file whose record, taken as `taken`,
// records the time `mtime` (the file's, found equal), on a file system
// that keeps times as `times`.
bool Vouches(const RecordTaken& taken, uint32_t mtime, TimeKeeping times, const SignatureTime& signature_time);

// SignatureTime from the signature file at `path` ("" : none).
SignatureTime SignatureAt(const ustring& path);

// The mark of a record hashed by a read that began at `read_start` (the
// clock's second, taken right before the file was opened).
inline RecordTaken Read(time_t read_start) {
  return RecordTaken{RecordTaken::How::kRead, static_cast<uint32_t>(read_start)};
}

// The mark a read that began at `read_start` and found the content as
// recorded earns the record of time `mtime`, when that mark vouches (the
// read began after the file's last second); none when it would not (the
// read within that second or, on a file system with another clock, within
// the margin; or a clock behind the file's time): the record keeps what it
// has, and the next check reads again.
std::optional<RecordTaken> Confirmed(time_t read_start, uint32_t mtime, TimeKeeping times);

// The mark of content the daemon put in place with the time `mtime`,
// between the clock's seconds `before` (taken before the step that set
// the file's time or put the file there) and `after` (taken once that step
// was done). A placement that may have fallen within the recorded second
// is kept as one in that second: it never vouches.
RecordTaken Placed(time_t before, time_t after, uint32_t mtime, TimeKeeping times);

}  // namespace record_vouch

#endif  // WORKER_RECORD_VOUCH_H_
