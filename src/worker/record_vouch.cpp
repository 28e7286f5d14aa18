// When a record's size and time vouch for its file.
#include "worker/record_vouch.h"

#include "foundation/file_op.h"

namespace record_vouch {

namespace {

// The last second of this machine's clock in which a write may leave a file
// the recorded time `mtime`.
int64_t LastSecond(uint32_t mtime, TimeKeeping times) {
  switch (times) {
    case TimeKeeping::kExact:
      break;
    case TimeKeeping::kEvenSeconds:
      return int64_t{mtime} + 1;
    case TimeKeeping::kOtherClock:
      return int64_t{mtime} + kOtherClockMargin;
  }
  return mtime;
}

}  // namespace

bool Vouches(const RecordTaken& taken, uint32_t mtime, TimeKeeping times, const SignatureTime& signature_time) {
  // A placement before the file's time vouches only where that time is this
  // machine's clock's.
  const int64_t first = times == TimeKeeping::kOtherClock ? int64_t{0} : int64_t{mtime};
  const int64_t last = LastSecond(mtime, times);
  switch (taken.how) {
    case RecordTaken::How::kRead:
      return int64_t{taken.at} > last;
    case RecordTaken::How::kPlaced:
      return int64_t{taken.at} < first || int64_t{taken.at} > last;
    case RecordTaken::How::kUnknown:
      break;
  }
  const std::optional<int64_t> signed_at = signature_time ? signature_time() : std::nullopt;
  return !signed_at.has_value() || *signed_at > last;
}

std::optional<RecordTaken> Confirmed(time_t read_start, uint32_t mtime, TimeKeeping times) {
  const RecordTaken mark = Read(read_start);
  if (!Vouches(mark, mtime, times, nullptr)) return std::nullopt;
  return mark;
}

SignatureTime SignatureAt(const ustring& path) {
  return [path]() -> std::optional<int64_t> {
    if (path.empty()) return std::nullopt;
    FILE_INFO signature;
    if (FSStat(path, signature, true) < 0 || !signature.isExist) return std::nullopt;
    return int64_t{signature.mtime};
  };
}

RecordTaken Placed(time_t before, time_t after, uint32_t mtime, TimeKeeping times) {
  RecordTaken t{RecordTaken::How::kPlaced, mtime};  // within the recorded second: never vouches
  if (before > LastSecond(mtime, times)) {
    t.at = static_cast<uint32_t>(before);
  } else if (times != TimeKeeping::kOtherClock && after < static_cast<time_t>(mtime)) {
    t.at = static_cast<uint32_t>(after);
  }
  return t;
}

}  // namespace record_vouch
