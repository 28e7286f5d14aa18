// A local file that cannot be read (mode 000 for a daemon without the power
// to override it, or a lock another program holds) waits with a growing
// pause: no worker rests on it, the session's other events go on, a new
// folder's expansion included, the user interface is told once, and the
// file goes up once it can be read. Real worker loop, real stand-in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/file_op.h"
#include "session/event_manager.h"
#include "support/permission_overrides.h"
#include "transport/error_code.h"
#include "upload_fixture.h"

namespace {

using namespace uploadtest;
using namespace std::chrono_literals;
using testsupport::ServerStandIn;

// How often the worker took each path in hand.
class Attempts {
 public:
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_[path];
  }
  int Of(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = n_.find(path);
    return it == n_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> n_;
};

std::vector<PObject> LockedReports(const std::vector<PObject>& messages, const std::string& path) {
  std::vector<PObject> out;
  for (const PObject& m : messages) {
    if (m["notify"].asString() == "locked_file" && m["path"].asString() == path.c_str()) out.push_back(m);
  }
  return out;
}

struct Case {
  const char* name;
  // Mode 000 and a worker without the override; else a lock the test holds,
  // whose end no watcher sees.
  bool by_mode;
  // The first pause: a long one shows that the local change ended it.
  std::chrono::milliseconds pause;
};

class UnreadableUpload : public UploadTest, public ::testing::WithParamInterface<Case> {};

TEST_P(UnreadableUpload, WaitsWithoutHoldingBackTheSessionAndGoesUpOnceReadable) {
  const Case& c = GetParam();
  WorkerRig::Options options;
  options.timing.worker_pending_rest = c.pause;
  options.timing.worker_pending_max_rest = std::max<std::chrono::milliseconds>(c.pause, 2400ms);
  Make(options);
  const uint64_t sess = rig_->entry().sess_id;
  const std::string locked = Put("/locked.txt", std::string("kept from the server until it can be read ") + c.name);
  int lock_fd = -1;
  if (c.by_mode) {
    ASSERT_EQ(0, chmod(locked.c_str(), 0));
  } else {
    lock_fd = open(locked.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(lock_fd, F_OFD_SETLK, &lock));
  }
  std::atomic<int> refused{-1};  // whether the worker thread is refused the read
  Attempts attempts;
  worker_->SetOnPassStart([&](ScriptedWorker&) {
    if (refused.load() >= 0) return;
    const bool dropped = !c.by_mode || testsupport::DropPermissionOverridesOnThisThread();
    refused = dropped && isFileLocked(locked.c_str(), GENERIC_READ) ? 1 : 0;
  });
  worker_->SetOnEventInHand(
      [&](ScriptedWorker& self) { attempts.Add(self.event_context().current_event.m_path.c_str_utf8()); });
  rig_->startWorkers();
  rig_->push(rig_->localEvent(Event::EV_CREATE, "/locked.txt"));
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return attempts.Of("/locked.txt") > 0; }, 10s)) << rig_->log();
  if (refused.load() == 0) GTEST_SKIP() << "the worker thread may still read a file of mode 000";
  ASSERT_TRUE(rig_->ui().waitFor(
      [](const std::vector<PObject>& m) { return !LockedReports(m, "/locked.txt").empty(); }, 10s));

  // Meanwhile a new folder with a file (its expansion lists it) and a
  // plain file beside: both go up while the file waits.
  ASSERT_EQ(0, mkdir(rig_->local("/new").c_str(), 0755));
  Put("/new/inner.txt", "inside a folder made while the file waits");
  Put("/plain.txt", "beside it");
  rig_->push(rig_->localEvent(Event::EV_CREATE, "/new", true));
  EventManager::getInstance()->IssueExpand(sess, "/new");
  rig_->push(rig_->localEvent(Event::EV_CREATE, "/plain.txt"));
  ASSERT_TRUE(ServerStandIn::WaitFor(
      [&] { return rig_->server().Get("/new/inner.txt").has_value() && rig_->server().Get("/plain.txt").has_value(); },
      10s))
      << "held back by the file that cannot be read\n"
      << rig_->log();
  ExpectStored("/new/inner.txt");
  ExpectStored("/plain.txt");
  if (c.by_mode) {
    // Taken once: the long pause runs.
    EXPECT_EQ(1, attempts.Of("/locked.txt"));
  } else {
    // Taken again as each pause ends, and still told once.
    ASSERT_TRUE(ServerStandIn::WaitFor([&] { return attempts.Of("/locked.txt") >= 3; }, 15s));
  }
  EXPECT_FALSE(rig_->server().Get("/locked.txt").has_value());
  const std::vector<PObject> told = LockedReports(rig_->ui().messages(), "/locked.txt");
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ(ErrorNumber(ERR_LOCKED_FILE), testsupport::UiStandIn::ErrorCode(told[0]));
  EXPECT_EQ(ustring("file locked or no permission"), told[0]["error"]["reason"].asString());

  // Readable again: with the watcher's change of its mode, long before
  // the pause ends; a lock's end has no event, and the pause ends.
  if (c.by_mode) {
    ASSERT_EQ(0, chmod(locked.c_str(), 0644));
    rig_->push(rig_->localEvent(Event::EV_MODIFY, "/locked.txt"));
  } else {
    ASSERT_EQ(0, close(lock_fd));
  }
  ASSERT_TRUE(ServerStandIn::WaitFor([&] { return rig_->server().Get("/locked.txt").has_value(); }, 10s))
      << rig_->log();
  ASSERT_TRUE(rig_->drain(10s)) << rig_->log();
  ExpectStored("/locked.txt");
}

INSTANTIATE_TEST_SUITE_P(Ways, UnreadableUpload,
                         ::testing::Values(Case{"ByMode", true, 60s}, Case{"ByLock", false, 300ms}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
