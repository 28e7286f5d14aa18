// A remove whose rows the session's event database refuses: the disk that
// holds the database (with the whole rig: a small tmpfs) is full. The change
// is not done: it waits with a growing pause, told once, and its record
// stays; once room is made it is recorded as what happened (an object
// already moved into the recycle folder is recorded there, never fetched
// again). Each case runs in a user and mount namespace of its own (a child
// process), where the tmpfs can be mounted without privileges. Real worker
// loop, real stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "download_fixture.h"
#include "support/user_namespace_child.h"
#include "transport/error_code.h"

namespace {

using namespace downloadtest;
using namespace std::chrono_literals;

constexpr char kChildVariable[] = "RECORD_REFUSED_CHILD";
constexpr char kFile[] = "/theirs.txt";
constexpr char kReason[] = "its record cannot be written";

bool InChild() { return testsupport::InChildRun(kChildVariable); }

struct RefusedCase {
  const char* name;
  // A server remove (the other client's), else the user's local remove,
  // which goes to the server.
  bool server_remove;
  // The file still stands when the remove is carried out.
  bool present;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RecordRefused : public DownloadTest, public ::testing::WithParamInterface<RefusedCase> {
 protected:
  // The rig exists only in the child, on a tmpfs over the test's folder.
  void SetUp() override {
    if (!InChild()) return;
    ASSERT_EQ(0, mount("tmpfs", Path().c_str(), "tmpfs", 0, "size=6m")) << strerror(errno);
    mounted_ = Path();
    DownloadTest::SetUp();
  }
  void TearDown() override {
    if (!InChild()) return;
    DownloadTest::TearDown();
    if (!mounted_.empty()) (void)umount2(mounted_.c_str(), MNT_DETACH);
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
  std::string Filler() const { return Path("filler.bin"); }

  size_t Told(const std::vector<PObject>& messages) {
    size_t n = 0;
    for (const PObject& m : messages) n += m["notify"].asString() == "locked_file" && m["path"].asString() == kFile;
    return n;
  }
  std::string RecycleRows() {
    const auto r = testsupport::RunSqlite3({"-readonly", rig_->eventDbPath(), "SELECT fileSize FROM recycle_bin_table"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.out;
  }

  std::string mounted_;
};

TEST_P(RecordRefused, TheChangeWaitsAndIsRecordedOnceThereIsRoom) {
  if (!InChild()) {
    if (testsupport::RunCommand({"unshare", "--user", "--map-root-user", "--mount", "true"}).exit_code != 0) {
      GTEST_SKIP() << "user namespaces with a mount of their own are not allowed here";
    }
    (void)testsupport::InChildOfCurrentTest(kChildVariable, {"unshare", "--user", "--map-root-user", "--mount"});
    return;
  }
  const RefusedCase& c = GetParam();
  const std::string bytes = Pattern(20000, 41);
  const uint64_t s1 = rig_->server().Put(kFile, bytes);
  ASSERT_NO_FATAL_FAILURE(Recorded(kFile, bytes, s1));
  Event ev;
  if (c.server_remove) {
    const uint64_t removed = rig_->server().Remove(kFile);
    ASSERT_NE(0u, removed);
    ev = rig_->serverEvent(Event::EV_REMOVE, kFile, removed);
    ev.m_max_id = removed;
  } else {
    ev = rig_->localEvent(Event::EV_REMOVE, kFile);
  }
  if (!c.present) {
    ASSERT_EQ(0, unlink(rig_->local(kFile).c_str()));
  }
  ASSERT_NO_FATAL_FAILURE(FillUp());

  ScriptedWorker& w = rig_->addWorker();
  w.UseRealOperations();
  rig_->startWorkers();
  rig_->push(ev);

  // Three attempts, each kept pending: the record stays, the file is gone
  // (moved into the recycle folder, or removed on the server), told once.
  ASSERT_TRUE(w.waitForCalls(3, 30s)) << rig_->log();
  for (const ScriptedWorker::Call& call : w.calls()) {
    EXPECT_EQ(ERR_SYS, call.result);
    EXPECT_EQ(WorkerAction::kReturnEvent, call.action);
  }
  EXPECT_EQ(s1, Record(kFile).syncID);
  EXPECT_FALSE(IsFileExist(rig_->local(kFile).c_str(), true));
  if (!c.server_remove) {
    EXPECT_FALSE(rig_->server().Get(kFile).has_value());
  }
  ASSERT_TRUE(rig_->ui().waitFor([&](const std::vector<PObject>& m) { return Told(m) > 0; }, 5s));
  for (const PObject& m : rig_->ui().messages()) {
    if (m["notify"].asString() == "locked_file") {
      EXPECT_EQ(ustring(kReason), m["error"]["reason"].asString());
    }
  }

  // Room made: the remove is recorded as what happened.
  ASSERT_EQ(0, unlink(Filler().c_str()));
  ASSERT_TRUE(rig_->drain(30s)) << rig_->log();
  const std::vector<ScriptedWorker::Call> calls = w.calls();
  EXPECT_EQ(ERR_OK, calls.back().result);
  EXPECT_EQ(WorkerAction::kDone, calls.back().action);
  EXPECT_EQ(0u, Record(kFile).syncID);
  EXPECT_EQ(1u, Told(rig_->ui().messages()));
  // The file the server removed stays in the recycle folder, recorded there
  // (the recycle cleaner purges it in time).
  const bool recycled = c.server_remove && c.present;
  EXPECT_EQ(recycled ? std::to_string(bytes.size()) + "\n" : "", RecycleRows());
  const TreeSnapshot bin = TreeSnapshot::Take(Working() + "/#ZarqRecycle");
  EXPECT_EQ(recycled ? 1u : 0u, bin.entries().size());
  EXPECT_FALSE(rig_->server().Get(kFile).has_value());
  EXPECT_EQ(0u, Count("resume_download"));
}

const RefusedCase kCases[] = {
    {"ServerRemoveMovedIntoTheRecycleFolder", true, true},
    {"ServerRemoveOfAFileAlreadyGone", true, false},
    {"LocalRemoveAcceptedByTheServer", false, false},
};

INSTANTIATE_TEST_SUITE_P(Table, RecordRefused, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
