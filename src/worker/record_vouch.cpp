// When a record's size and time vouch for its file.
#include "worker/record_vouch.h"

#include "foundation/file_op.h"

namespace record_vouch {

namespace {

// The last second that leaves a file the recorded time `mtime`.
int64_t LastSecond(uint32_t mtime, bool msdos) { return int64_t{mtime} + (msdos ? 1 : 0); }

}  // namespace

bool Vouches(const RecordTaken& taken, uint32_t mtime, bool msdos, const SignatureTime& signature_time) {
  const int64_t first = mtime;
  const int64_t last = LastSecond(mtime, msdos);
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

std::optional<RecordTaken> Confirmed(time_t read_start, uint32_t mtime, bool msdos) {
  const RecordTaken mark = Read(read_start);
  if (!Vouches(mark, mtime, msdos, nullptr)) return std::nullopt;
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

RecordTaken Placed(time_t before, time_t after, uint32_t mtime, bool msdos) {
  RecordTaken t{RecordTaken::How::kPlaced, mtime};  // within the recorded second: never vouches
  if (before > LastSecond(mtime, msdos)) {
    t.at = static_cast<uint32_t>(before);
  } else if (after < static_cast<time_t>(mtime)) {
    t.at = static_cast<uint32_t>(after);
  }
  return t;
}

}  // namespace record_vouch
