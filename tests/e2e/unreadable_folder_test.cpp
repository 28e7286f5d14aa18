// A sub-folder of the sync folder that the daemon may not read (mode 000),
// holding synced files, met at a start: the session starts all the same,
// everything else syncs both ways, nothing below the folder is removed on
// the server or fetched over it (a server change below it waits, across a
// stop too), the user interface hears of the folder once per start; once
// it can be read again its content syncs, while the daemon runs. The daemon runs without the power to override permissions,
// whatever user runs the test: as root it would read the folder anyway.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class UnreadableFolder : public E2eTest {
 protected:
  static SyncBedOptions WithoutOverrides() {
    SyncBedOptions o = Defaults();
    o.launcher = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner", "--"};
    return o;
  }

  // Requests of `action` for paths at or below /locked.
  static size_t BelowLocked(SyncBed& bed, const std::string& action) {
    size_t n = 0;
    for (const json& e : bed.JournalOf("request", action)) {
      const std::string path = e["request"].value("path", "");
      n += path == "/locked" || path.rfind("/locked/", 0) == 0 ? 1 : 0;
    }
    return n;
  }

  // Notifications in `msgs` of `kind` about `path`.
  static size_t Told(const std::vector<PObject>& msgs, const std::string& kind, const std::string& path) {
    size_t n = 0;
    for (const PObject& m : msgs) {
      n += m.hasMember("notify") && m["notify"].asString() == kind.c_str() && m.hasMember("path") &&
                   m["path"].asString() == path.c_str()
               ? 1
               : 0;
    }
    return n;
  }

  // The whole content of the file at the full path `file` ("" when it
  // cannot be read).
  static std::string ReadWhole(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(UnreadableFolder, StartLeavesItOutAndItSyncsOnceReadable) {
  SyncBed& bed = Bed(WithoutOverrides());
  ASSERT_TRUE(started_);
  bed.WriteLocal("/locked/x.txt", "x as first synced");
  bed.WriteLocal("/locked/sub/y.txt", "y as first synced");
  bed.WriteLocal("/open/a.txt", "a as first synced");
  ASSERT_TRUE(bed.WaitConverged());
  const size_t downloads_before = BelowLocked(bed, "resume_download");

  bed.Kill();
  ASSERT_EQ(0, chmod(bed.local("/locked").c_str(), 0));
  ASSERT_TRUE(bed.Restart());

  // Everything else both ways, the folder left as it is on both sides.
  bed.WriteLocal("/open/b.txt", "b from this side");
  bed.PutServer("/open/c.txt", "c from the server");
  bed.IgnoreInTrees({"/locked"});
  ASSERT_TRUE(bed.WaitConverged());
  EXPECT_EQ(1u, About(bed, "locked_file", "/locked").size());

  // A server change below it waits (the user interface is told of it when
  // it is first kept pending); a local edit in it is not seen yet.
  bed.PutServer("/locked/x.txt", "x from the server meanwhile");
  bed.WriteLocal("/locked/sub/y.txt", "y edited here meanwhile");
  ASSERT_TRUE(bed.ui().waitFor(
      [](const std::vector<PObject>& msgs) { return Told(msgs, "locked_file", "/locked/x.txt") > 0; }, 60s));
  EXPECT_EQ(0u, BelowLocked(bed, "remove"));
  EXPECT_EQ(downloads_before, BelowLocked(bed, "resume_download"));
  EXPECT_EQ("x as first synced", ReadWhole(bed.local("/locked/x.txt")));
  // The user's work beside it goes up meanwhile.
  bed.WriteLocal("/open/d.txt", "d from this side while the change waits");
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return !Uploads(bed, "/open/d.txt").empty(); }, 60s));

  // A stop while the change waits: the next start meets the folder and the
  // change as before (told once per start), and still leaves them be.
  bed.Kill();
  ASSERT_TRUE(bed.Restart());
  ASSERT_TRUE(bed.ui().waitFor(
      [](const std::vector<PObject>& msgs) { return Told(msgs, "locked_file", "/locked/x.txt") > 1; }, 60s));
  EXPECT_EQ(2u, About(bed, "locked_file", "/locked").size());
  EXPECT_EQ(0u, BelowLocked(bed, "remove"));
  EXPECT_EQ(downloads_before, BelowLocked(bed, "resume_download"));

  // Readable again: its content syncs both ways without a restart.
  ASSERT_EQ(0, chmod(bed.local("/locked").c_str(), 0755));
  bed.IgnoreInTrees({});
  ASSERT_TRUE(bed.WaitConverged());
  EXPECT_EQ("x from the server meanwhile", ReadWhole(bed.local("/locked/x.txt")));
  EXPECT_EQ("y edited here meanwhile", ReadWhole(bed.local("/locked/sub/y.txt")));
  EXPECT_EQ(0u, BelowLocked(bed, "remove"));
  EXPECT_EQ(2u, About(bed, "locked_file", "/locked").size());
  bed.Finish();
}

}  // namespace
}  // namespace e2e
