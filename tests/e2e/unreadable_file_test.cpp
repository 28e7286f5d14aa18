// A file the daemon may not read (mode 000, the daemon without the power to
// override permissions) waits beside the session's other work: new folders'
// files go up meanwhile, also after a stop and start while it is still
// unreadable; once it can be read, it goes up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e_fixture.h"
#include "foundation/daemon_timing_text.h"
#include "support/short_timing.h"
#include "support/tree_snapshot.h"

namespace e2e {
namespace {

class UnreadableFile : public E2eTest {
 protected:
  // A daemon that meets mode bits as a user's does, whose first pause for a
  // change that waits is long: whatever goes up before it ends was not
  // waiting for it. An event given back rests the worker as long as in a
  // user's daemon: a worker that took the file again and again would rest
  // most of the time.
  static SyncBedOptions Options() {
    SyncBedOptions options = Defaults();
    options.without_permission_overrides = true;
    DaemonTiming timing = testsupport::ShortTiming();
    timing.worker_redo_rest = DaemonTiming().worker_redo_rest;
    timing.worker_pending_rest = 60s;
    timing.worker_pending_max_rest = 300s;
    options.timing = FormatDaemonTiming(timing);
    return options;
  }

  // Whether the stand-in holds `bytes` at `path`.
  static bool OnServer(SyncBed& bed, const std::string& path, const std::string& bytes) {
    const auto object = bed.server().Get(path);
    if (!object.has_value() || object->is_dir) return false;
    std::ifstream in(object->content_path, std::ios::binary);
    std::ostringstream stored;
    stored << in.rdbuf();
    return stored.str() == bytes;
  }

  // `bytes` at `rel`, unreadable from its first moment there: written
  // beside the sync folder with mode 000 and renamed in.
  static void PlaceUnreadable(SyncBed& bed, const std::string& rel, const std::string& bytes) {
    const std::string staged = bed.root() + "/staged-unreadable";
    {
      std::ofstream out(staged, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    ASSERT_EQ(0, chmod(staged.c_str(), 0));
    bed.Remember(bytes);
    ASSERT_EQ(0, rename(staged.c_str(), bed.local(rel).c_str()));
  }
};

TEST_F(UnreadableFile, WaitsWhileNewFoldersGoUpAlsoAcrossARestart) {
  SyncBed& bed = Bed(Options());
  ASSERT_TRUE(started_);
  bed.WriteLocal("/docs/start.txt", "there before");
  ASSERT_TRUE(bed.WaitConverged());

  const std::string secret = RandomBytes(40000, 591);
  PlaceUnreadable(bed, "/docs/secret.bin", secret);
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !About(bed, "locked_file", "/docs/secret.bin").empty(); }, 30s))
      << "the user interface was not told of the file that cannot be read";

  // A new sub-folder's file and a plain file go up meanwhile.
  bed.WriteLocal("/docs/fresh/inner.txt", "in a folder made while the file waits");
  bed.WriteLocal("/docs/plain.txt", "beside it");
  EXPECT_TRUE(ServerStandIn::WaitFor(
      [&] {
        return OnServer(bed, "/docs/fresh/inner.txt", "in a folder made while the file waits") &&
               OnServer(bed, "/docs/plain.txt", "beside it");
      },
      30s))
      << "held back by the file that cannot be read";
  EXPECT_FALSE(bed.server().Get("/docs/secret.bin").has_value());
  EXPECT_EQ(1u, About(bed, "locked_file", "/docs/secret.bin").size()) << "told more than once";

  // A stop now, and a start while the file is still unreadable: the start
  // meets it again and tells it again; the session goes on.
  bed.Kill();
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return About(bed, "locked_file", "/docs/secret.bin").size() >= 2; }, 30s))
      << "the start did not meet the file again";
  bed.WriteLocal("/docs/later/inner.txt", "in a folder made after the start");
  EXPECT_TRUE(ServerStandIn::WaitFor(
      [&] { return OnServer(bed, "/docs/later/inner.txt", "in a folder made after the start"); }, 30s))
      << "held back by the file that cannot be read, after the start";
  EXPECT_FALSE(bed.server().Get("/docs/secret.bin").has_value());

  // Readable again: the watcher sees its mode change, long before the
  // pause ends, and it goes up.
  ASSERT_EQ(0, chmod(bed.local("/docs/secret.bin").c_str(), 0644));
  ASSERT_TRUE(bed.WaitConverged(30s));
  EXPECT_TRUE(OnServer(bed, "/docs/secret.bin", secret));
  bed.Finish();
}

// Written under another program's lock: the change waits, and after a stop
// and a start while the lock is held, the start's look has it waiting again
// (told again); it goes up once the program lets go.
TEST_F(UnreadableFile, LockedFileGoesUpAfterARestartOnceLetGo) {
  SyncBed& bed = Bed(Options());
  ASSERT_TRUE(started_);
  const std::string first = RandomBytes(30000, 592);
  const std::string second = RandomBytes(30000, 593);
  bed.WriteLocal("/box/mail.db", first);
  ASSERT_TRUE(bed.WaitConverged());

  // Taken by another program, which writes the new version in place under
  // its lock and holds the file open.
  const int fd = open(bed.local("/box/mail.db").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &lock));
  bed.Remember(second);
  ASSERT_EQ(static_cast<ssize_t>(second.size()), pwrite(fd, second.data(), second.size(), 0));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !About(bed, "locked_file", "/box/mail.db").empty(); }, 30s));
  bed.WriteLocal("/box/new/inner.txt", "beside the lock");
  EXPECT_TRUE(ServerStandIn::WaitFor([&] { return OnServer(bed, "/box/new/inner.txt", "beside the lock"); }, 30s))
      << "held back by the locked file";

  bed.Kill();
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return About(bed, "locked_file", "/box/mail.db").size() >= 2; }, 30s))
      << "the start did not meet the locked file again";
  bed.WriteLocal("/box/later/inner.txt", "after the start");
  EXPECT_TRUE(ServerStandIn::WaitFor([&] { return OnServer(bed, "/box/later/inner.txt", "after the start"); }, 30s))
      << "held back by the locked file, after the start";
  EXPECT_TRUE(OnServer(bed, "/box/mail.db", first));

  bed.AnnounceWrite("/box/mail.db");  // to the start's new watch
  ASSERT_EQ(0, close(fd));  // the lock ends with the program's close after writing
  ASSERT_TRUE(bed.WaitConverged(30s));
  EXPECT_TRUE(OnServer(bed, "/box/mail.db", second));
  bed.Finish();
}

}  // namespace
}  // namespace e2e
