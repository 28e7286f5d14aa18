// Handlers on lanes of their own: a pass over more than one chunk hashes
// and signs on helper threads while the reader's thread reads ahead, copies
// or rebuilds. Every output must be the one a pass on one thread makes, a
// failure on a lane must reach the result, and no chunk may be refilled
// while a lane still reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "delta/handler_lane.h"
#include "delta_fixture.h"

namespace {

using deltatest::FromHex;
using deltatest::RandomBytes;

constexpr size_t kChunk = FileReader::CHUNK_SIZE;

TEST(HandlerLane, StepsRunInTurnAndTheirEffectsAreSeenAfterJoin) {
  // Plain, unguarded state written by the lane and read by the caller:
  // ThreadSanitizer reports any access that Post and Join do not order.
  std::vector<unsigned> seen;
  struct Target {
    std::vector<unsigned>* seen;
  } target{&seen};
  const HandlerLane::Step step = [](void* t, const void* data, unsigned len) {
    static_cast<Target*>(t)->seen->push_back(*static_cast<const unsigned*>(data) + len);
    return len % 2 == 0 ? 0 : -1;
  };
  HandlerLane lane;
  EXPECT_EQ(lane.Join(), 0) << "nothing posted";
  for (unsigned i = 0; i < 2000; ++i) {
    lane.Post(step, &target, &i, i);
    EXPECT_EQ(lane.Join(), i % 2 == 0 ? 0 : -1);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back(), 2 * i);
  }
}

TEST(HandlerLane, APostedStepFinishesBeforeTheLaneEnds) {
  bool ran = false;
  unsigned value = 7;
  {
    HandlerLane lane;
    lane.Post([](void* t, const void*, unsigned) {
      *static_cast<bool*>(t) = true;
      return 0;
    }, &ran, &value, 1);
  }
  EXPECT_TRUE(ran);
}

class LanedPassTest : public testsupport::TempDirTest {
 protected:
  // A basis of 5 chunks and a bit, and a new version with edits that make
  // long and short literals, copies across chunk and run boundaries, and
  // an end that is not a whole chunk.
  void MakeVersions() {
    basis_ = RandomBytes(5 * kChunk + 777, 11);
    next_ = basis_;
    for (size_t at : {size_t{1000}, kChunk - 100, 2 * kChunk + 5000, 3 * kChunk + 123456}) {
      const std::string edit = RandomBytes(at % 3 == 0 ? 20000 : 300, at);
      next_.replace(at, edit.size(), edit);
    }
    next_.insert(4 * kChunk, RandomBytes(kChunk / 2 + 3, 12));
    WriteFile("basis", basis_);
    WriteFile("next", next_);
    deltatest::RdiffSignature(Path("basis"), Path("basis.rdiff.sig"));
    deltatest::RdiffSignature(Path("next"), Path("next.rdiff.sig"));
    deltatest::RdiffDelta(Path("basis.rdiff.sig"), Path("next"), Path("next.delta"));
  }

  std::string basis_;
  std::string next_;
};

TEST_F(LanedPassTest, EveryOutputIsTheOneOfAPassOnOneThread) {
  MakeVersions();
  const std::string md4 = deltatest::OpensslMd4(Path("next"));
  const struct {
    const char* name;
    bool copy;  // with a copy, the signature runs on a lane of its own too
    bool delta;
  } cases[] = {{"MD4 and signature", false, false},
               {"copy, MD4 and signature", true, false},
               {"MD4, signature and delta", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ustring hash;
    SimpleFileReader reader;
    reader.setFile(Path("next").c_str());
    reader.setHashString(hash);
    reader.setSignature(Path("sig").c_str(), 2048, 8);
    if (c.copy) reader.setCopyFile(Path("copy").c_str());
    if (c.delta) reader.setDelta(Path("delta").c_str(), Path("basis.rdiff.sig").c_str());
    ASSERT_EQ(reader.readFile(), 0);
    EXPECT_EQ(std::string(hash.c_str_utf8()), md4);
    EXPECT_TRUE(ReadFile("sig") == ReadFile("next.rdiff.sig"));
    if (c.copy) {
      EXPECT_TRUE(ReadFile("copy") == next_);
    }
    if (c.delta) {
      deltatest::RdiffPatch(Path("basis"), Path("delta"), Path("patched"));
      EXPECT_TRUE(ReadFile("patched") == next_);
    }
  }
  // The rebuild: copies of the basis and literals, filling one run while
  // the lanes hash the other.
  ustring hash;
  ASSERT_EQ(deltatest::Patch(Path("next.delta"), Path("basis"), Path("rebuilt"), &hash, Path("rebuilt.sig")), 0);
  EXPECT_TRUE(ReadFile("rebuilt") == next_);
  EXPECT_EQ(std::string(hash.c_str_utf8()), md4);
  EXPECT_TRUE(ReadFile("rebuilt.sig") == ReadFile("next.rdiff.sig"));
}

TEST_F(LanedPassTest, AFailureOnALaneOrBehindTheReadAheadIsReported) {
  MakeVersions();
  // 12 bytes of header, 12 per 2048-byte block: the limit falls within the
  // third chunk, when the signature already runs on a lane.
  const rlim_t in_third_chunk = 12 + 12 * 1200;
  const struct {
    const char* name;
    rlim_t limit;
    std::function<int()> run;
  } cases[] = {
      {"signature on a lane", in_third_chunk,
       [&] {
         ustring hash;
         SimpleFileReader r;
         r.setFile(Path("next").c_str());
         r.setHashString(hash);
         r.setSignature(Path("out").c_str(), 2048, 8);
         r.setCopyFile("/dev/null");
         return r.readFile();
       }},
      {"signature of a rebuild on a lane", in_third_chunk,
       [&] {
         ustring hash;
         DeltaFileReader r;
         r.setFile(Path("next.delta").c_str(), Path("basis").c_str());
         r.setNewFile("/dev/null");
         r.setHashString(hash);
         r.setSignature(Path("out").c_str(), 2048, 8);
         return r.readFile();
       }},
      // The rebuilt file's write fails while the run before it is still
      // on the lanes.
      {"rebuilt file cut short", 3 * kChunk + 1000,
       [&] {
         ustring hash;
         return deltatest::Patch(Path("next.delta"), Path("basis"), Path("out"), &hash, Path("sig"));
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deltatest::ResultUnderFileSizeLimit(c.limit, c.run), FileReader::ERROR_HANDLER_CALL) << c.name;
    EXPECT_EQ(ReadFile("out").size(), c.limit) << c.name;
  }
}

}  // namespace
