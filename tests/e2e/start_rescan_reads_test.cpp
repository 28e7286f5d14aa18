// What a start-up rescan reads of a tree the daemon uploaded: the daemon
// reads a saved file within the file's own second, so size and time do not
// vouch for its record until a later check confirms the content. The first
// start after that may read the tree; the second reads none of it, measured
// by the bytes the daemon process read (/proc/<pid>/io).
#include <sys/stat.h>
#include <utime.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr int kFiles = 40;
constexpr size_t kFileSize = 1 << 20;
constexpr uint64_t kTree = uint64_t{kFiles} * kFileSize;

struct TreeCase {
  const char* name;
  // Run on the event database while the daemon is down ("": as it is).
  const char* sql;
  // The signature files dated in their file's second, as an older build's
  // read right after the save left them.
  bool signatures_in_second;
  bool first_start_reads;  // the tree as left must be read once
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

const TreeCase kCases[] = {
    // As the uploads left it (how many were read within their second
    // depends on the machine's load).
    {"AsUploaded", "", false, false},
    // Every record taken by a read within its file's second.
    {"ReadInTheirSecond",
     "DELETE FROM record_taken_table; "
     "INSERT INTO record_taken_table (id, how, takenAt) SELECT id, 1, fileModTime FROM event_table "
     "WHERE fileType = 0;",
     false, true},
    // An older build's records: no mark, the signature in the file's second.
    {"OlderBuild", "DELETE FROM record_taken_table;", true, true},
};

class StartRescanReads : public E2eTest, public ::testing::WithParamInterface<TreeCase> {
 protected:
  static SyncBedOptions Logged() {
    SyncBedOptions o = Defaults();
    o.log_levels += "worker_debug=7\n";
    return o;
  }

  // Bytes the running daemon has read so far (rchar: page cache included).
  static uint64_t ReadBytes(SyncBed& bed) {
    std::ifstream io("/proc/" + std::to_string(bed.daemon().pid()) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/" << bed.daemon().pid() << "/io";
    return 0;
  }

  // Whether the daemon's worker has finished the start-up rescan of the
  // session folder (every mark it earned is kept by then).
  static bool RescanDone(SyncBed& bed) {
    for (const std::string& line : bed.daemon().OutputLines("' done")) {
      if (line.find("processing event 'Event<EV_ADD>: [") != std::string::npos &&
          line.find("] / (local,dir,expand)' done") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Starts the daemon again and waits until its start-up rescan is done
  // and every session is idle; the bytes it read by then.
  static uint64_t StartAndRescan(SyncBed& bed) {
    EXPECT_TRUE(bed.Restart());
    EXPECT_TRUE(ServerStandIn::WaitFor([&] { return RescanDone(bed); }, 120s))
        << "the start-up rescan did not end\n"
        << bed.daemon().Stdout();
    EXPECT_TRUE(bed.WaitConverged(120s));
    EXPECT_TRUE(bed.WaitDaemonLooked(2));
    return ReadBytes(bed);
  }

  // Dates each file record's signature file in the file's own second. The
  // records' ids are below 256: each signature is "sign/.<id in hex>".
  static void SignaturesInTheirSecond(SyncBed& bed) {
    const json rows = SyncBed::Query(bed.event_db_path(), "SELECT id, fileModTime FROM event_table WHERE fileType = 0;");
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(static_cast<size_t>(kFiles), rows.size());
    for (const json& row : rows) {
      const uint64_t id = row["id"].get<uint64_t>();
      ASSERT_LT(id, 256u);
      char name[8];
      snprintf(name, sizeof name, ".%02" PRIx64, id);
      const std::string sign = bed.config_path() + "/db/sign/" + name;
      const time_t t = row["fileModTime"].get<time_t>();
      const struct utimbuf times{t, t};
      ASSERT_EQ(0, utime(sign.c_str(), &times)) << sign;
    }
  }
};

TEST_P(StartRescanReads, TheSecondStartReadsNoFile) {
  const TreeCase& c = GetParam();
  SyncBed& bed = Bed(Logged());
  ASSERT_TRUE(started_);
  // Saved a few milliseconds apart, as an application saves them.
  for (int i = 0; i < kFiles; ++i) {
    bed.WriteLocal("/tree/f" + std::to_string(i) + ".bin", RandomBytes(kFileSize, 100 + i));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(bed.WaitConverged(120s));
  const size_t uploads = Uploads(bed).size();

  bed.Kill();
  if (*c.sql != '\0') {
    const testsupport::CommandResult r = testsupport::RunSqlite3({bed.event_db_path(), c.sql});
    ASSERT_EQ(0, r.exit_code) << r.err;
  }
  if (c.signatures_in_second) {
    ASSERT_NO_FATAL_FAILURE(SignaturesInTheirSecond(bed));
  }
  const uint64_t first = StartAndRescan(bed);
  if (c.first_start_reads) {
    // The measure sees a reread: the first start read the whole tree.
    EXPECT_GE(first, kTree) << "the first start read " << first << " bytes";
  }

  bed.Kill();
  const uint64_t second = StartAndRescan(bed);
  EXPECT_LT(second, kTree / 8) << "the second start read " << second << " bytes of a " << kTree << "-byte tree, "
                               << bed.daemon().OutputLines("is read: size and time do not vouch").size()
                               << " files whole";
  EXPECT_EQ(uploads, Uploads(bed).size()) << "a start sent a file again";
  bed.Finish();
}

INSTANTIATE_TEST_SUITE_P(Trees, StartRescanReads, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
