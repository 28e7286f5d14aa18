// MountLook: the daemon's own look at the kept mount points of a session
// (mount_points.h). The watcher hears of an unmount only when the file
// system itself goes, not when a bind mount is undone or a share is
// dropped by a mount elsewhere; the Syncer calls Look at each pull round of
// a ready session, so that a volume that went away or came back is noticed
// within a round:
//   - found away (a change since the last look, or at the first look after
//     a start): the bare folder left behind is watched (Rewatch hook) and
//     rescanned, so that what the user writes there goes up; the user
//     interface is told once (a file error on the mount point's path) and
//     the log says it once;
//   - found back: the volume is watched again and the mount point
//     rescanned;
//   - mounted, at every look, with another volume there than the one kept
//     (volume_identity::MeetAnother; also when the swap fell between two
//     looks): the kept one is given up (its objects stay on the server),
//     and the volume there is watched and rescanned, its files new;
//   - every kept mount point, at every look: the Release hook with the
//     side there now (by default the server changes held for that side of
//     it that this look's owner has not queued yet in this run are queued,
//     held_changes.h: for the volume while it is mounted, for the bare
//     folder while it is away; their rows stay until the worker has
//     carried them out, so a change is queued once per run, and again
//     after a restart);
//   - one whose volume moved along with a folder above it (Kept::moved_to):
//     nothing (it is not away, and nothing is released at the old path).
// A volume mounted over a folder of the session that is not a kept mount
// point raises no watcher event either. The look watches the mount table
// (poll(2) on /proc/self/mountinfo reports each change as POLLPRI): after a
// change, each folder of the session that something is mounted at now, on
// another device than its parent, not kept (nor a kept one's volume moved
// there), and not found at the session's last such check (the first at its
// first look, which the rescan at its start or first sync follows) is
// watched (Rewatch hook) and rescanned; the rescan keeps
// it as a mount point and compares its content with the records there
// (FolderScan::KeepCoveringVolumes).
//
// Threads: Look runs on the Syncer's thread only (its state is that
// thread's); the hooks are set before the Syncer runs. It reaches the
// event database, the event queue and the user-interface notifier through
// their own locked operations.
//
// Log component "syncer_debug".
#ifndef SESSION_MOUNT_LOOK_H_
#define SESSION_MOUNT_LOOK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include <vector>

#include "foundation/ustring.h"
#include "platform/unique_fd.h"
#include "session/file_event_db.h"
#include "session/mount_points.h"
#include "session/registry.h"

class EventManager;
class UiReporter;

class MountLook {
 public:
  // Watches the folder `path` ("/a/b") of the session anew.
  using Rewatch = std::function<void(uint64_t sess_id, const ustring& path)>;
  // Carries out what waited for the side `present` of `mount_point` of the
  // session, the side there now.
  using Release =
      std::function<void(const Registry::Entry& entry, const ustring& mount_point, FileEventDB::Side present)>;

  // `events` gets the rescans, `ui` the notices; both must outlive the
  // look.
  MountLook(EventManager& events, UiReporter& ui);
  MountLook(const MountLook&) = delete;
  MountLook& operator=(const MountLook&) = delete;

  // Unset rewatch: nothing is rewatched. The release is, unless replaced,
  // ReleaseHeldServerChanges (held_changes.h) into `events`.
  void set_rewatch(Rewatch rewatch) { rewatch_ = std::move(rewatch); }
  void set_release(Release release) { release_ = std::move(release); }

  // The look described above at the session `entry` (nothing without an
  // event database). At every look: one indexed query of the kept mount
  // points and two stats per kept mount point, plus, per kept one, one
  // indexed read of its held changes; while one is away, also a read of the
  // kept volumes and of the mount table, and per mount in the session
  // folder a stat and its parent's listing (volume_identity.h). A change
  // (away or back) costs more, on this thread: the Rewatch hook (by default Detector::Rewatch, which
  // drops the watches of the mount point's subtree and walks the folders
  // now there to watch each, one listing per folder; the walk runs outside
  // the watcher's lock, whose other sessions go on meanwhile), and one
  // queued rescan of the mount point (carried out by a worker). Also one
  // poll of the mount table; after it changed, a read of it, and a stat and
  // its parent's per mount in the session folder; per covering mount
  // found new, the Rewatch hook and one queued rescan.
  void Look(const Registry::Entry& entry);

  // Forgets what the looks kept of each session that `registry` no longer
  // holds: this look's memory of it, and the time keeping of its folders
  // (volume_times::ForgetBelow). One registry lookup per session looked at.
  void ForgetRemoved(const Registry& registry);

 private:
  // Whether the mount table changed since the last call (true when it
  // cannot be watched: then it is read at every look).
  bool MountTableChanged();
  // The check of the folders covered by a volume that is not kept,
  // described above, against the session's kept mount points `kept`
  // (`first`: the session's first look, which only notes them).
  void LookForCoveringMounts(const Registry::Entry& entry, const std::vector<mount_points::Kept>& kept, bool first);

  EventManager& events_;
  UiReporter& ui_;
  Rewatch rewatch_;
  Release release_;
  // Per session: each kept mount point seen and whether it was away.
  std::map<uint64_t, std::map<ustring, bool>> seen_;
  // Per session and kept mount point: the held rows the default release
  // queued in this run (ReleaseHeldServerChanges' `released`).
  std::map<uint64_t, std::map<ustring, std::set<uint64_t>>> released_;
  // /proc/self/mountinfo, open for poll(2) (-1 when it cannot be).
  platform::UniqueFd mount_table_;
  // Bumped at each change of the mount table heard; per session, the count
  // its covering mounts were last checked at, and those found then.
  uint64_t table_changes_ = 0;
  std::map<uint64_t, uint64_t> checked_at_;
  std::map<uint64_t, std::set<ustring>> covering_;
  // Per session looked at: its folder.
  std::map<uint64_t, ustring> folders_;
};

#endif  // SESSION_MOUNT_LOOK_H_
