// RecordTaken: how the record of a file came to describe its content, which
// tells whether the file's size and whole-second time still vouch for that
// content (worker/record_vouch.h). Kept beside the record
// (record_taken_table); a record of an older build has none.
#ifndef SESSION_RECORD_TAKEN_H_
#define SESSION_RECORD_TAKEN_H_

#include <cstdint>

struct RecordTaken {
  enum class How : uint8_t {
    kUnknown = 0,  // not kept (a record of an older build): the signature's time stands in
    kRead = 1,     // hashed from the file by a read that began at `at`
    kPlaced = 2,   // the daemon put the content and its time in place; `at` is when
    // Any other stored value (3 was once meant for "never vouches", and no
    // build wrote it) reads as kUnknown.
  };
  How how = How::kUnknown;
  // Seconds of this machine's clock (Unix time): the second in which the
  // read began (kRead), or the placement's second (kPlaced).
  uint32_t at = 0;

  bool operator==(const RecordTaken&) const = default;
};

#endif  // SESSION_RECORD_TAKEN_H_
