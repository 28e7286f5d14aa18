// When a record's size and time vouch for its file: the rule as a table,
// and the marks placements get.
#include "worker/record_vouch.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using How = RecordTaken::How;
using platform::TimeKeeping;
constexpr TimeKeeping kExact = TimeKeeping::kExact;
constexpr TimeKeeping kEven = TimeKeeping::kEvenSeconds;
constexpr TimeKeeping kOther = TimeKeeping::kOtherClock;
constexpr int64_t kMargin = record_vouch::kOtherClockMargin;

constexpr uint32_t kT = 1700000000;  // the recorded (and the file's) time

struct VouchCase {
  const char* name;
  RecordTaken taken;
  TimeKeeping times;  // of the file system the file is on
  std::optional<int64_t> signature;  // the signature file's time; none: no file
  bool vouches;
};

TEST(RecordVouch, Table) {
  const VouchCase cases[] = {
      {"read in a later second", {How::kRead, kT + 1}, kExact, std::nullopt, true},
      {"read within the file's second", {How::kRead, kT}, kExact, std::nullopt, false},
      {"read before the file's time (clock behind)", {How::kRead, kT - 5}, kExact, std::nullopt, false},
      {"msdos: read in the second after", {How::kRead, kT + 1}, kEven, std::nullopt, false},
      {"msdos: read two seconds on", {How::kRead, kT + 2}, kEven, std::nullopt, true},
      // Another clock sets the file's times: only a read well past the
      // file's time vouches, and no placement before it.
      {"other clock: read in the second after", {How::kRead, kT + 1}, kOther, std::nullopt, false},
      {"other clock: read at the margin's end", {How::kRead, kT + kMargin}, kOther, std::nullopt, false},
      {"other clock: read past the margin", {How::kRead, kT + kMargin + 1}, kOther, std::nullopt, true},
      {"other clock: placed before the file's time", {How::kPlaced, kT - 3600}, kOther, std::nullopt, false},
      {"other clock: placed past the margin", {How::kPlaced, kT + kMargin + 1}, kOther, std::nullopt, true},
      {"other clock: no mark, signature a second on", {}, kOther, kT + 1, false},
      {"other clock: no mark, signature past the margin", {}, kOther, kT + kMargin + 1, true},
      {"placed in a later second", {How::kPlaced, kT + 60}, kExact, std::nullopt, true},
      {"placed before the file's time (ahead of the clock)", {How::kPlaced, kT - 3600}, kExact, std::nullopt, true},
      {"placed within the file's second", {How::kPlaced, kT}, kExact, std::nullopt, false},
      {"msdos: placed in the second after", {How::kPlaced, kT + 1}, kEven, std::nullopt, false},
      // A mark decides alone: the signature's time plays no part.
      {"read within its second, signature later", {How::kRead, kT}, kExact, kT + 100, false},
      // No mark (an older build's record): the signature's time stands in.
      {"no mark, signature later", {}, kExact, kT + 1, true},
      {"no mark, signature in the same second", {}, kExact, kT, false},
      {"no mark, signature earlier", {}, kExact, kT - 1, false},
      {"no mark, msdos, signature a second on", {}, kEven, kT + 1, false},
      {"no mark, no signature", {}, kExact, std::nullopt, true},
  };
  for (const VouchCase& c : cases) {
    int asked = 0;
    const record_vouch::SignatureTime signature = [&] {
      ++asked;
      return c.signature;
    };
    EXPECT_EQ(c.vouches, record_vouch::Vouches(c.taken, kT, c.times, signature)) << c.name;
    // The signature is looked at only for a record without a mark.
    EXPECT_EQ(c.taken.how == How::kUnknown ? 1 : 0, asked) << c.name;
  }
}

struct PlacedCase {
  const char* name;
  time_t before;
  time_t after;
  TimeKeeping times;
  bool vouches;
};

// A placement is marked so that it vouches only when it lay wholly outside
// the file's recorded second(s).
TEST(RecordVouch, PlacedMarksTable) {
  const PlacedCase cases[] = {
      {"wholly after", kT + 1, kT + 2, kExact, true},
      {"wholly before (file time ahead)", kT - 10, kT - 9, kExact, true},
      {"ended in the second", kT - 1, kT, kExact, false},
      {"began in the second", kT, kT + 1, kExact, false},
      {"within the second", kT, kT, kExact, false},
      {"msdos: began in the second after", kT + 1, kT + 2, kEven, false},
      {"msdos: two seconds on", kT + 2, kT + 2, kEven, true},
      {"other clock: began in the second after", kT + 1, kT + 2, kOther, false},
      {"other clock: wholly before (file time ahead)", kT - 10, kT - 9, kOther, false},
      {"other clock: began past the margin", kT + kMargin + 1, kT + kMargin + 1, kOther, true},
  };
  for (const PlacedCase& c : cases) {
    const RecordTaken mark = record_vouch::Placed(c.before, c.after, kT, c.times);
    EXPECT_EQ(How::kPlaced, mark.how) << c.name;
    EXPECT_EQ(c.vouches, record_vouch::Vouches(mark, kT, c.times, nullptr)) << c.name;
  }
}

// A read that confirmed the content earns the record a mark only when the
// read began after the file's last second: one within it (a save read at
// once) or before it (a clock behind) earns nothing.
TEST(RecordVouch, ConfirmedMarksTable) {
  const struct {
    const char* name;
    time_t read_start;
    TimeKeeping times;
    bool earned;
  } cases[] = {
      {"read in the second after", kT + 1, kExact, true},
      {"read within the file's second", kT, kExact, false},
      {"read before the file's time", kT - 1, kExact, false},
      {"msdos: read in the second after", kT + 1, kEven, false},
      {"msdos: two seconds on", kT + 2, kEven, true},
      {"other clock: read in the second after", kT + 1, kOther, false},
      {"other clock: read past the margin", kT + kMargin + 1, kOther, true},
  };
  for (const auto& c : cases) {
    const std::optional<RecordTaken> mark = record_vouch::Confirmed(c.read_start, kT, c.times);
    ASSERT_EQ(c.earned, mark.has_value()) << c.name;
    if (!mark) continue;
    EXPECT_EQ((RecordTaken{How::kRead, static_cast<uint32_t>(c.read_start)}), *mark) << c.name;
    EXPECT_TRUE(record_vouch::Vouches(*mark, kT, c.times, nullptr)) << c.name;
  }
}

}  // namespace
