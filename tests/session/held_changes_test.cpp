// ReleaseHeldServerChanges: the server changes held for one mount point go
// back into the queue as they were pulled, in the order the server made
// them, once per run; their rows stay (the worker forgets them once it has
// carried them out); those of other mount points are not touched.
#include "session/held_changes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "event_queue_fixture.h"
#include "session/event.h"
#include "session/event_manager.h"
#include "session/file_event_db.h"
#include "support/recording_task.h"

namespace {

class HeldChangesTest : public EventQueueTest {
 protected:
  void SetUp() override {
    EventQueueTest::SetUp();
    entry_ = AddSession(kSession, Path("s1"), /*with_db=*/true);
    FileEventDB& db = *entry_.event_db;
    DBFileInfo record;
    record.fileType = 0;
    record.syncID = 1;
    record.maxSyncID = 1;
    for (const char* p : {"/m/f", "/n/f"}) {
      record.path = p;
      ASSERT_EQ(0, db.setEventInfo(record)) << p;
    }
    for (const char* p : {"/m", "/n"}) ASSERT_EQ(0, db.addMountPoint(p)) << p;
  }

  static Event Change(const char* path, uint64_t sync_id, Event::Type type, bool is_dir = false) {
    Event ev;
    ev.m_type = type;
    ev.m_mode = Event::F_SERVER | (is_dir ? Event::F_DIR : 0u);
    ev.m_path = path;
    ev.m_sync_id = sync_id;
    ev.m_max_id = sync_id;
    ev.m_data_size = sync_id;
    ev.m_data_hash = is_dir ? "" : "hash";
    return ev;
  }

  // Every event the queue hands out, by path.
  std::map<std::string, Event> Drain(EventManager& em) {
    std::map<std::string, Event> out;
    testsupport::RecordingTask task;
    Event ev;
    while (em.PullEvent(&task, ev) == 0) {
      out[ev.m_path.c_str_utf8()] = ev;
      Event next;
      EXPECT_EQ(0, em.DoneEvent(&task, next));
    }
    return out;
  }

  size_t HeldCount(const char* mount_point) {
    std::vector<FileEventDB::HeldChange> held;
    EXPECT_EQ(0, entry_.event_db->getHeldServerChanges(mount_point, held));
    return held.size();
  }

  static constexpr uint64_t kSession = 1;
  static constexpr FileEventDB::Side kVolume = FileEventDB::Side::kVolume;
  static constexpr FileEventDB::Side kBare = FileEventDB::Side::kBare;
  Registry::Entry entry_;
};

TEST_F(HeldChangesTest, QueuesTheChangesOfOneMountPointAsPulledAndKeepsThem) {
  FileEventDB& db = *entry_.event_db;
  const Event edit = Change("/m/a", 9, Event::EV_CREATE);
  const Event remove = Change("/m/d", 8, Event::EV_REMOVE, true);
  for (const Event& ev : {edit, remove}) ASSERT_EQ(0, db.holdServerChange(ev, "/m"));
  ASSERT_EQ(0, db.holdServerChange(Change("/n/z", 7, Event::EV_CREATE), "/n"));

  EventManager em;
  std::set<uint64_t> released;
  EXPECT_EQ(2, ReleaseHeldServerChanges(em, db, kSession, "/m", kVolume, released));
  std::map<std::string, Event> queued = Drain(em);
  ASSERT_EQ(2u, queued.size());
  for (const Event* want : {&edit, &remove}) {
    const Event& got = queued[want->m_path.c_str_utf8()];
    EXPECT_EQ(want->toString(), got.toString());
    EXPECT_EQ(want->m_mode, got.m_mode);
    EXPECT_EQ(want->m_sync_id, got.m_sync_id);
    EXPECT_EQ(want->m_max_id, got.m_max_id);
    EXPECT_EQ(kSession, got.m_sess_id);
  }
  // Queued, not carried out: the rows stay until the worker is done.
  EXPECT_EQ(2u, HeldCount("/m"));
  EXPECT_EQ(1u, HeldCount("/n"));
  EXPECT_EQ(2u, released.size());
}

// Within a run a held change is queued once; one held again (a new row)
// is queued again, one carried out leaves the memory, and after a restart
// (no memory) whatever is still held is queued again.
TEST_F(HeldChangesTest, EachHeldRowIsQueuedOncePerRun) {
  FileEventDB& db = *entry_.event_db;
  ASSERT_EQ(0, db.holdServerChange(Change("/m/a", 9, Event::EV_CREATE), "/m"));
  ASSERT_EQ(0, db.holdServerChange(Change("/m/b", 10, Event::EV_CREATE), "/m"));
  EventManager em;
  std::set<uint64_t> released;
  ASSERT_EQ(2, ReleaseHeldServerChanges(em, db, kSession, "/m", kVolume, released));
  EXPECT_EQ(2u, Drain(em).size());

  EXPECT_EQ(0, ReleaseHeldServerChanges(em, db, kSession, "/m", kVolume, released));
  EXPECT_EQ(0u, Drain(em).size());

  // /m/a held again by a worker that found the volume gone; /m/b done.
  ASSERT_EQ(0, db.holdServerChange(Change("/m/a", 9, Event::EV_CREATE), "/m"));
  ASSERT_EQ(0, db.forgetHeldServerChangesUpTo("/m/b", 10, false));
  EXPECT_EQ(1, ReleaseHeldServerChanges(em, db, kSession, "/m", kVolume, released));
  std::map<std::string, Event> queued = Drain(em);
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(9u, queued["/m/a"].m_sync_id);
  EXPECT_EQ(1u, released.size());

  std::set<uint64_t> after_restart;
  EXPECT_EQ(1, ReleaseHeldServerChanges(em, db, kSession, "/m", kVolume, after_restart));
  EXPECT_EQ(1u, Drain(em).size());
}

// A change held for the bare folder is queued only while the bare folder is
// there (the volume away), one held for the volume only while it is
// mounted; each keeps its side across a replacement by a newer change and
// across a reopening, and the memory of what was queued spans both sides.
TEST_F(HeldChangesTest, EachSideReleasesOnlyWhatWaitsForIt) {
  FileEventDB& db = *entry_.event_db;
  ASSERT_EQ(0, db.holdServerChange(Change("/m/v", 9, Event::EV_CREATE), "/m"));
  ASSERT_EQ(0, db.holdServerChange(Change("/m/b", 10, Event::EV_CREATE), "/m", kBare));
  ASSERT_EQ(0, db.holdServerChange(Change("/m/b", 12, Event::EV_REMOVE), "/m", kBare));
  // An older change of the path does not replace the newer one, nor its side.
  ASSERT_EQ(0, db.holdServerChange(Change("/m/b", 11, Event::EV_CREATE), "/m"));
  ASSERT_EQ(0, db.holdServerChange(Change("/m/r", 13, Event::EV_CREATE), "/m", kBare));
  // Held for the volume again, at the same version: it waits for the volume.
  ASSERT_EQ(0, db.holdServerChange(Change("/m/r", 13, Event::EV_CREATE), "/m"));
  db.destroy();
  ASSERT_EQ(0, db.initialize((Path("db1") + "/event-db.sqlite").c_str()));

  EventManager em;
  std::set<uint64_t> released;
  ASSERT_EQ(1, ReleaseHeldServerChanges(em, db, kSession, "/m", kBare, released));
  std::map<std::string, Event> queued = Drain(em);
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(12u, queued["/m/b"].m_sync_id);
  EXPECT_EQ(Event::EV_REMOVE, queued["/m/b"].m_type);

  ASSERT_EQ(2, ReleaseHeldServerChanges(em, db, kSession, "/m", kVolume, released));
  queued = Drain(em);
  ASSERT_EQ(2u, queued.size());
  EXPECT_EQ(1u, queued.count("/m/v"));
  EXPECT_EQ(1u, queued.count("/m/r"));
  // All three queued in this run: neither side queues one again.
  EXPECT_EQ(0, ReleaseHeldServerChanges(em, db, kSession, "/m", kBare, released));
  EXPECT_EQ(0, ReleaseHeldServerChanges(em, db, kSession, "/m", kVolume, released));
  EXPECT_EQ(3u, released.size());
}

// Unreadable (the database closed): nothing is queued, and -1.
TEST_F(HeldChangesTest, NothingIsQueuedWhenTheHeldChangesCannotBeRead) {
  FileEventDB& db = *entry_.event_db;
  ASSERT_EQ(0, db.holdServerChange(Change("/m/a", 9, Event::EV_CREATE), "/m"));
  db.destroy();
  EventManager em;
  std::set<uint64_t> released;
  EXPECT_EQ(-1, ReleaseHeldServerChanges(em, db, kSession, "/m", kVolume, released));
  EXPECT_EQ(0u, Drain(em).size());
}

}  // namespace
