#include "session/mount_look.h"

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
#include "transport/error_code.h"

namespace {

using ull = unsigned long long;

constexpr char kComp[] = "syncer_debug";

#define LOOK_LOG(level, ...) LOG_WITH_LINE(level, kComp, __VA_ARGS__)

}  // namespace

MountLook::MountLook(EventManager& events, UiReporter& ui) : events_(events), ui_(ui) {
  release_ = [this](const Registry::Entry& entry, const ustring& mount_point, FileEventDB::Side present) {
    // -1 is logged there; what is still held comes again at the next look.
    (void)ReleaseHeldServerChanges(events_, *entry.event_db, entry.sess_id, mount_point, present,
                                   released_[entry.sess_id][mount_point]);
  };
}

void MountLook::Look(const Registry::Entry& entry) {
  if (!entry.event_db) return;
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
  // The memory of a mount point no longer kept goes with it (its held rows
  // went with its entry).
  std::map<ustring, std::set<uint64_t>>& released = released_[entry.sess_id];
  for (auto it = released.begin(); it != released.end();) {
    it = seen.count(it->first) != 0 ? std::next(it) : released.erase(it);
  }
}
