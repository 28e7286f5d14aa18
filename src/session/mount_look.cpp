#include "session/mount_look.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "foundation/logger.h"
#include "session/event.h"
#include "session/event_manager.h"
#include "session/held_changes.h"
#include "session/mount_points.h"
#include "session/ui_ipc.h"
#include "session/volume_identity.h"
#include "session/volume_times.h"
#include "transport/error_code.h"

namespace {

using ull = unsigned long long;

constexpr char kComp[] = "syncer_debug";

#define LOOK_LOG(level, ...) LOG_WITH_LINE(level, kComp, __VA_ARGS__)

}  // namespace

MountLook::MountLook(EventManager& events, UiReporter& ui)
    : events_(events), ui_(ui), mount_table_(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  if (!mount_table_.valid()) {
    LOOK_LOG(L_WARNING, "[WARNING] syncer(%d): the mount table cannot be watched, it is read at every look\n");
  }
  release_ = [this](const Registry::Entry& entry, const ustring& mount_point, FileEventDB::Side present) {
    // -1 is logged there; what is still held comes again at the next look.
    (void)ReleaseHeldServerChanges(events_, *entry.event_db, entry.sess_id, mount_point, present,
                                   released_[entry.sess_id][mount_point]);
  };
}

void MountLook::Look(const Registry::Entry& entry) {
  if (!entry.event_db) return;
  folders_[entry.sess_id] = entry.local_path;
  std::vector<mount_points::Kept> kept;
  if (mount_points::KeptNow(*entry.event_db, entry.local_path, kept) != 0) return;  // logged; looked at next round
  // Another volume plugged in where a kept one was (also between two
  // looks, the kept one unplugged and the other plugged in): the kept one
  // is given up before the rescan below meets the files there.
  const std::vector<ustring> replaced = volume_identity::MeetAnother(*entry.event_db, entry.local_path, kept, "/");
  std::map<ustring, bool>& seen = seen_[entry.sess_id];
  std::map<ustring, bool> now;
  for (const mount_points::Kept& m : kept) {
    // Its volume moved along with a folder above it: nothing is away, and
    // nothing waits at the old path; the remove of that path forgets it.
    if (!m.moved_to.empty()) continue;
    now[m.path] = m.away;
    const auto before = seen.find(m.path);
    const bool changed = before == seen.end() ? m.away : before->second != m.away;
    const bool another = std::find(replaced.begin(), replaced.end(), m.path) != replaced.end();
    ustring full = entry.local_path;
    full += m.path;
    // The volume's time keeping is asked anew once it is back: another
    // volume may come in its place.
    if (m.away || changed || another) volume_times::Forget(full);
    if (changed || another) {
      if (m.away) {
        LOOK_LOG(L_WARNING,
                 "[WARNING] syncer(%d): session %llu: the volume mounted at '%s' is away; its objects wait until it "
                 "is back, the folder left behind is synchronised\n",
                 static_cast<ull>(entry.sess_id), full.c_str_utf8());
        Event notice;
        notice.m_path = m.path;
        notice.m_sess_id = entry.sess_id;
        notice.setDir();
        (void)ui_.ReportFileErrorToUI(notice, ERR_NOENT, "the volume mounted here is away");  // logged there
      } else if (changed) {
        LOOK_LOG(L_NOTICE, "[NOTICE] syncer(%d): session %llu: the volume mounted at '%s' is back\n",
                 static_cast<ull>(entry.sess_id), full.c_str_utf8());
      }
      if (rewatch_) rewatch_(entry.sess_id, m.path);
      // A rescan of a folder that is not there would find nothing of it;
      // the folder made later is heard of by its parent's watch.
      if (mount_points::FolderOnDisk(entry.local_path, m.path)) events_.IssueRescan(entry.sess_id, m.path, false);
    }
    if (release_) release_(entry, m.path, mount_points::Present(m));
  }
  seen = std::move(now);
  if (MountTableChanged()) ++table_changes_;
  const auto checked = checked_at_.find(entry.sess_id);
  if (checked == checked_at_.end() || checked->second != table_changes_) {
    LookForCoveringMounts(entry, kept, checked == checked_at_.end());
    checked_at_[entry.sess_id] = table_changes_;
  }
  // The memory of a mount point no longer kept goes with it (its held rows
  // went with its entry).
  std::map<ustring, std::set<uint64_t>>& released = released_[entry.sess_id];
  for (auto it = released.begin(); it != released.end();) {
    it = seen.count(it->first) != 0 ? std::next(it) : released.erase(it);
  }
}

void MountLook::ForgetRemoved(const Registry& registry) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    Registry::Entry entry;
    if (registry.Find(it->first, entry) == 1) {
      ++it;
      continue;
    }
    volume_times::ForgetBelow(it->second);
    seen_.erase(it->first);
    released_.erase(it->first);
    checked_at_.erase(it->first);
    covering_.erase(it->first);
    it = folders_.erase(it);
  }
}

bool MountLook::MountTableChanged() {
  if (!mount_table_.valid()) return true;
  // The kernel reports a change of the mount namespace's table once per
  // open file: the poll itself takes the report.
  pollfd watch{mount_table_.get(), POLLPRI, 0};
  return poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
}

void MountLook::LookForCoveringMounts(const Registry::Entry& entry, const std::vector<mount_points::Kept>& kept,
                                      bool first) {
  std::set<ustring> now;
  for (ustring& m : volume_identity::MountedWithin(entry.local_path)) {
    bool known = false;
    for (const mount_points::Kept& k : kept) known = known || k.path == m || k.moved_to == m;
    ustring full = entry.local_path;
    full += m;
    if (!known && mount_points::IsMounted(full)) now.insert(std::move(m));
  }
  std::set<ustring>& before = covering_[entry.sess_id];
  for (const ustring& m : now) {
    // At the session's first look the rescan at its start (or its first
    // sync) is still to come and meets what is mounted now.
    if (first || before.count(m) != 0) continue;
    ustring full = entry.local_path;
    full += m;
    LOOK_LOG(L_NOTICE,
             "[NOTICE] syncer(%d): session %llu: a volume is mounted at '%s'; its content is compared with the "
             "records there\n",
             static_cast<ull>(entry.sess_id), full.c_str_utf8());
    if (rewatch_) rewatch_(entry.sess_id, m);
    events_.IssueRescan(entry.sess_id, m, false);
  }
  before = std::move(now);
}
