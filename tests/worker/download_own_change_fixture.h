// A download rig with the folder watcher running over the session folder:
// what the watcher queues, or drops as a worker's own act, after a download.
#ifndef TESTS_WORKER_DOWNLOAD_OWN_CHANGE_FIXTURE_H_
#define TESTS_WORKER_DOWNLOAD_OWN_CHANGE_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download_fixture.h"
#include "session/detector.h"
#include "session/event_manager.h"
#include "session/own_changes.h"
#include "support/process_objects.h"

namespace downloadtest {

// The names in `dir` but "." and "..", in the order the folder lists them.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

using namespace std::chrono_literals;

class DownloadOwnChange : public DownloadTest {
 protected:
  void SetUp() override {
    WorkerRig::Options options;
    options.server = true;
    options.timing.worker_reply_timeout = std::chrono::seconds(10);
    options.log_levels += "detector_debug=7\n";
    rig_ = std::make_unique<WorkerRig>(Path(), options);
    ASSERT_EQ(0, mkdir(Working().c_str(), 0700));
    ASSERT_EQ(0, mkdir((Working() + "/#ZarqRecycle").c_str(), 0700));
  }
  void TearDown() override {
    if (detector_ && detector_->GetId() >= 0) {
      detector_->Stop();
      detector_->Join();
    }
    detector_.reset();
    OwnChanges::Instance().Forget(rig_->entry().sess_id);
    DownloadTest::TearDown();
  }

  void Watch() {
    detector_ = std::make_unique<Detector>(nullptr, testsupport::ProcessUiReporter(), testsupport::ShortTiming());
    ASSERT_EQ(0, detector_->AddWatch(rig_->local().c_str(), rig_->entry().sess_id));
    ASSERT_EQ(0, detector_->Run());
  }

  // Waits up to 20 s for the log to hold `piece` `n` times.
  bool WaitLogged(const std::string& piece, size_t n = 1) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (rig_->countLogged(piece) < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A new file in the folder whose queuing shows that the watcher has read
  // past everything done before it. The watcher logs its push before the
  // queue takes the event: the queue's count is waited for as well, so that
  // a count read afterwards holds every sentinel; `others` is the number of
  // other events the test knows to be queued (the user's own files).
  void Sentinel(size_t others = 0) {
    const std::string name = "/sentinel." + std::to_string(++sentinels_);
    Spill(rig_->local(name), "s");
    ASSERT_TRUE(WaitLogged("PushEvent: " + name + " at")) << rig_->log();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (EventManager::getInstance()->GetAllPendingEventCount(rig_->entry().sess_id) <
           static_cast<size_t>(sentinels_) + others) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "sentinel " << name << " never queued";
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<Detector> detector_;
  int sentinels_ = 0;
};

}  // namespace downloadtest

#endif  // TESTS_WORKER_DOWNLOAD_OWN_CHANGE_FIXTURE_H_
