// The disk of the daemon's data fills: the session's database folder (its
// event database and signatures) is a small tmpfs, bound in its place in a
// mount namespace of the test's (the mount fixture's holder), where the
// daemon runs. The test reaches the tmpfs through /proc/<holder>/root and
// reads the database in that namespace; for the last start the folder
// comes back where it was.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "mounted_volume.h"
#include "support/command.h"
#include "support/text_count.h"

namespace e2e {
namespace {

constexpr char kTheirs[] = "/theirs.txt";
constexpr char kMine[] = "/mine.txt";
constexpr char kRefused[] = "its record cannot be written";

struct StopCase {
  const char* name;
  // Room is made while the daemon runs, before its stop; else the daemon
  // is killed while the change waits, and room is made while it is down.
  bool room_first;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DataDiskFull : public MountedVolumeTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Starts the holder of a tmpfs of `size` and points the daemon's
  // launcher into its namespace; false, with the reason in `why`, where
  // such a namespace is not allowed.
  bool HoldTmpfs(SyncBedOptions& options, const std::string& size, std::string* why) {
    volume_ = place_.path() + "/data";
    if (mkdir(volume_.c_str(), 0755) != 0) {
      *why = "cannot make " + volume_;
      return false;
    }
    if (!StartHolder("mount -t tmpfs -o size=" + size + " tmpfs '" + volume_ + "'", why)) return false;
    options.launcher = enter_;
    return true;
  }
  // `command` run in the holder's namespace.
  std::vector<std::string> Inside(std::vector<std::string> command) const {
    std::vector<std::string> argv = enter_;
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  // The tmpfs as the test reaches it.
  std::string Data() const { return "/proc/" + std::to_string(holder_.pid()) + "/root" + volume_; }
  std::string DbFolder(SyncBed& bed) const { return bed.config_path() + "/db"; }

  // With the daemon down: the session's database folder (the event
  // database, the signatures) moves onto the tmpfs, bound in its place in
  // the namespace where the daemon runs.
  void MoveDatabaseIn(SyncBed& bed) {
    namespace fs = std::filesystem;
    // The write-ahead log emptied first: its pages, taken again from the
    // start, would hold new writes on a full disk.
    const testsupport::CommandResult r =
        testsupport::RunSqlite3({bed.event_db_path(), "PRAGMA wal_checkpoint(TRUNCATE);"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    std::error_code ec;
    fs::copy(DbFolder(bed), Data(), fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(InNamespace({"/usr/bin/mount", "--bind", volume_, DbFolder(bed)}));
  }
  // With the daemon down: the database folder comes back where the test
  // reads it too.
  void MoveDatabaseBack(SyncBed& bed) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(InNamespace({"/usr/bin/umount", DbFolder(bed)}));
    std::error_code ec;
    fs::remove_all(DbFolder(bed), ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::copy(Data(), DbFolder(bed), fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // Writes the filler until the tmpfs refuses another page.
  void FillUp() {
    const int fd = open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string page(4096, 'f');
    while (write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
    }
    const int err = errno;
    close(fd);
    ASSERT_EQ(ENOSPC, err) << strerror(err);
  }
  std::string Filler() const { return Data() + "/filler.bin"; }
  // Rows of the path in the session's event database, read where the
  // daemon reads it (-1 when it cannot be read).
  int RecordsInside(SyncBed& bed, const std::string& path) {
    const testsupport::CommandResult r = testsupport::RunCommand(Inside(
        {"sqlite3", "-readonly", bed.event_db_path(), "SELECT count(*) FROM event_table WHERE path = '" + path + "'"}));
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.exit_code == 0 ? std::stoi(r.out) : -1;
  }
  // Both sides alike and the daemon idle, judged without its database.
  static bool Alike(SyncBed& bed) {
    if (!bed.Idle()) return false;
    std::map<std::string, std::string> local;
    std::map<std::string, std::string> server;
    for (const auto& [path, e] : bed.LocalTree()) local[path] = e.sha256;
    for (const auto& [path, e] : bed.ServerTree()) server[path] = e.sha256;
    return local == server;
  }
};

// Another client removes a file while the user's save of another one waits
// at the server, and the disk of the daemon's data is full: the file goes
// into the recycle folder, but its record cannot be written. The remove is
// not done: it waits, told once, and the pull's sync id is not stored past
// it; the save's record waits as well. Once room is made, a stop and a
// start (or a kill while it waits, then room and a start) leave the file
// removed on both sides and the save on the server: nothing brings the
// removed file back.
TEST_P(DataDiskFull, ARemoveWhoseRecordCannotBeWrittenWaitsAndStays) {
  const StopCase& c = GetParam();
  SyncBedOptions options = Defaults();
  options.log_levels += "worker_debug=4\n";  // the pending change's WARNING per attempt
  std::string why;
  if (!HoldTmpfs(options, "4m", &why)) GTEST_SKIP() << why;
  SyncBed& bed = Bed(options);
  ASSERT_TRUE(started_);
  bed.WriteLocal(kTheirs, "a file another client removes");
  bed.WriteLocal(kMine, "the user's file");
  ASSERT_TRUE(bed.WaitConverged());
  bed.Kill();
  ASSERT_NO_FATAL_FAILURE(MoveDatabaseIn(bed));
  ASSERT_TRUE(bed.Restart()) << bed.daemon().Stdout();
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return Alike(bed); }, 60s)) << bed.last_difference();

  const uint64_t held =
      bed.server().Fault({{"action", "upload"}, {"path", kMine}, {"hold", "save"}, {"hold_max_ms", 240000}});
  ASSERT_NE(0u, held);
  bed.PlaceLocal(kMine, "the user's save");
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return bed.FaultHit(held); }, 60s)) << "the save was not sent";
  ASSERT_NO_FATAL_FAILURE(FillUp());
  ASSERT_NE(0u, bed.server().Remove(kTheirs));

  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return bed.daemon().Stdout().find("failed to dumpFileToRecycleBin") != std::string::npos; }, 60s))
      << "the remove's rows were never refused\n" << bed.daemon().Stdout();
  // Not done: it waits, its record kept, told once. (The waits below are
  // bounded expectations, so that a remove reported done shows how it ends.)
  const std::string kWaits = std::string("'") + kTheirs + "' cannot be put in place (" + kRefused + ")";
  EXPECT_TRUE(ServerStandIn::WaitFor([&] { return testsupport::CountOf(bed.daemon().Stdout(), kWaits) >= 2; }, 30s))
      << "the remove did not wait";
  EXPECT_EQ(0u, bed.LocalTree().count(kTheirs));
  EXPECT_EQ(1, RecordsInside(bed, kTheirs));
  EXPECT_TRUE(ServerStandIn::WaitFor([&] { return !About(bed, "locked_file", kTheirs).empty(); }, 30s))
      << "the user interface was not told";
  for (const PObject& told : About(bed, "locked_file", kTheirs)) {
    EXPECT_EQ(ustring(kRefused), told["error"]["reason"].asString());
  }
  ASSERT_TRUE(bed.server().Call({{"op", "release"}, {"gate", "save"}}).value_or(json()).value("ok", false));

  if (c.room_first) {
    ASSERT_EQ(0, unlink(Filler().c_str()));
    EXPECT_TRUE(ServerStandIn::WaitFor([&] { return RecordsInside(bed, kTheirs) == 0 && Alike(bed); }, 120s))
        << "the remove was not recorded once there was room";
    bed.Kill();
  } else {
    bed.Kill();
    ASSERT_EQ(0, unlink(Filler().c_str()));
  }
  ASSERT_NO_FATAL_FAILURE(MoveDatabaseBack(bed));
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(bed.WaitConverged(120s));
  ASSERT_TRUE(bed.WaitDaemonLooked());
  EXPECT_EQ(0u, bed.LocalTree().count(kTheirs)) << "the removed file came back";
  EXPECT_FALSE(bed.server().Get(kTheirs).has_value());
  EXPECT_EQ(testsupport::Sha256Hex("the user's save"), bed.LocalTree()[kMine].sha256);
  EXPECT_EQ(testsupport::Sha256Hex("the user's save"), bed.ServerTree()[kMine].sha256);
  EXPECT_EQ(1u, About(bed, "locked_file", kTheirs).size());
  for (const json& e : bed.JournalOf("request", "resume_download")) {
    EXPECT_NE(kTheirs, e["request"].value("path", "")) << "the removed file was fetched again";
  }
  bed.Finish();
}

const StopCase kStopCases[] = {{"RoomThenStop", true}, {"KilledWhileItWaits", false}};

INSTANTIATE_TEST_SUITE_P(Table, DataDiskFull, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
