// A download's own acts in the session folder (the file renamed into place,
// the server's time set on a file whose content already matches) are not
// queued back by the folder watcher as local changes; the user's edit made
// after them is, even right after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "download_own_change_fixture.h"

namespace {

using namespace downloadtest;
using namespace std::chrono_literals;

class DownloadOwnActs;

struct OwnCase {
  const char* name;
  const char* path;
  // Puts the server's version (and any local copy) in place.
  std::function<void(DownloadOwnActs&)> before;
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.name; }

class DownloadOwnActs : public DownloadOwnChange, public ::testing::WithParamInterface<OwnCase> {
 public:
  void PutNew() { rig_->server().Put("/n.bin", Pattern(300000, 7), 1500000001); }
  void PutSameContentNewTime() {
    const std::string v1 = Pattern(5000, 4);
    const uint64_t s1 = rig_->server().Put("/m.txt", v1, 1600000000);
    Recorded("/m.txt", v1, s1, 1600000000);
    rig_->server().Put("/m.txt", v1, 1700000000);
  }
};

const OwnCase kCases[] = {
    {"RenameIntoPlace", "/n.bin", [](DownloadOwnActs& t) { t.PutNew(); }},
    {"TimeChangeInPlace", "/m.txt", [](DownloadOwnActs& t) { t.PutSameContentNewTime(); }},
};

TEST_P(DownloadOwnActs, NotQueuedButALaterEditIs) {
  const OwnCase& c = GetParam();
  c.before(*this);
  ASSERT_NO_FATAL_FAILURE(Watch());
  ASSERT_NO_FATAL_FAILURE(Sentinel());
  const std::string own = std::string("own change of ") + c.path + ", not queued";
  const std::string pushed = std::string("PushEvent: ") + c.path + " at";
  ASSERT_EQ(ERR_OK, Download(ServerChange(c.path)));
  ASSERT_TRUE(WaitLogged(own)) << rig_->log();
  ASSERT_NO_FATAL_FAILURE(Sentinel());
  EXPECT_EQ(0u, rig_->countLogged(pushed));
  // The two sentinels are all the queue holds.
  EXPECT_EQ(2u, EventManager::getInstance()->GetAllPendingEventCount(rig_->entry().sess_id));

  std::ofstream(rig_->local(c.path), std::ios::app) << "edited by the user";
  EXPECT_TRUE(WaitLogged(pushed)) << rig_->log();
}

TEST_P(DownloadOwnActs, EditRightAfterIsQueued) {
  const OwnCase& c = GetParam();
  c.before(*this);
  ASSERT_NO_FATAL_FAILURE(Watch());
  ASSERT_EQ(ERR_OK, Download(ServerChange(c.path)));
  std::ofstream(rig_->local(c.path), std::ios::app) << "edited by the user";
  EXPECT_TRUE(WaitLogged(std::string("PushEvent: ") + c.path + " at")) << rig_->log();
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadOwnActs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OwnCase>& info) { return info.param.name; });

}  // namespace
