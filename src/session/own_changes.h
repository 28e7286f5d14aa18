// OwnChanges: the files a worker has just put in place or touched itself,
// so that the folder watcher does not report the worker's own act back as
// a change by the user.
//
// A worker brackets its act (the rename of a downloaded file into place, a
// change of a file's time) with an Act: the table's lock is taken before
// the act and released once the file's identity right after it (device,
// inode, size, modification and change times to the nanosecond) is
// recorded. The watcher asks with Claim once it has read the act's
// record, and Claim looks at the file under the same lock: so it always
// finds the identity in place. An event is dropped only while the file is
// exactly as the worker left it; any later write, time change, chmod, link
// or rename changes the change time, and the event goes up as before.
//
// A worker's conflict rename (the user's object set aside under a conflict
// name in its folder) is an act too, recorded with Moved: the watcher reads
// it as a rename from the old name to the new one, and ClaimMove tells it
// that the old name is not the user's remove (which would send the remove
// of whatever the server now holds there). The object under its new name
// is still new to the server and goes up as any other.
//
// Entries are kept per session and file (device, inode) with the number of
// acts not yet claimed; one that stays unclaimed (its notification lost to
// an overflow, whose rescan covers it) goes after kKeep. At most
// kMaxEntries are kept: an act beyond that is simply not recorded, and its
// event is reported as any other. Moves are kept the same way, per session
// and pair of names, in a table of their own.
//
// A file placed on another file system than the working folder (a mount
// inside the session) is first copied to a temporary name beside its
// target. That name is registered as Staged before the file is made: the
// watcher reports nothing of it (its creation, its writes, its removal),
// and its rename onto the target reads as a creation of the target, which
// the Act around that rename claims. A name stays registered for kKeep
// after its Staged ends, for notifications read late.
//
// Threads: any. Lock order: the watcher's lock, then this table's, then
// the file layer's rename_mutex() (file_op.h): an Act is held across one
// rename only, never across a copy, a flush or a wait for anything else,
// and never while the holder takes the watcher's or the event manager's
// lock. Every other member takes the table's lock alone and briefly.
#ifndef SESSION_OWN_CHANGES_H_
#define SESSION_OWN_CHANGES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/file_identity.h"

class OwnChanges {
 public:
  // How long an unclaimed act is kept.
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr size_t kMaxEntries = 16384;

  OwnChanges() = default;
  OwnChanges(const OwnChanges&) = delete;
  OwnChanges& operator=(const OwnChanges&) = delete;

  // The table shared by the workers and the watcher of this process.
  static OwnChanges& Instance();

  // One act of the caller on a file of session `sess_id`. Holds the table's
  // lock from construction until Done (or destruction, when the act failed
  // and nothing is recorded). Not copied or moved.
  class Act {
   public:
    Act(OwnChanges& table, uint64_t sess_id);
    ~Act() = default;
    Act(const Act&) = delete;
    Act& operator=(const Act&) = delete;

    // The act succeeded: records the identity of the file at `full` (not
    // followed when a link) and releases the lock. A file that cannot be
    // looked at, or is not a regular file, is not recorded.
    void Done(const char* full);

    // The act moved the object at `from` to `to` (full paths in the
    // session) and succeeded: records the move with the identity of the
    // object now at `to`, of any type, and releases the lock.
    void Moved(const char* from, const char* to);

   private:
    OwnChanges& table_;
    uint64_t sess_id_;
    std::unique_lock<std::mutex> lock_;
  };

  // The watcher read a creation or modification of the file `full` of
  // session `sess_id`: true when the file, looked at under the lock, is a
  // regular file as a recorded act left it (one act is then used up),
  // false otherwise (a recorded identity that differs is dropped: the file
  // changed since). Looked at under the lock, not before: a second act
  // finished between the look and the claim would otherwise replace the
  // identity looked at, and both acts would go up as the user's changes.
  bool Claim(uint64_t sess_id, const char* full);

  // Temporary names of session `sess_id` that the caller is about to make,
  // fill and rename or remove (see above). Not copied or moved.
  class Staged {
   public:
    Staged(OwnChanges& table, uint64_t sess_id) : table_(table), sess_id_(sess_id) {}
    // Each added name stays registered for kKeep from here.
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    // Registers `full`, before the file is made.
    void Add(const std::string& full);

   private:
    OwnChanges& table_;
    uint64_t sess_id_;
    std::vector<std::string> names_;
  };

  // Whether `full` is a name of session `sess_id` registered by a Staged
  // that is alive or ended less than kKeep ago.
  bool IsStaged(uint64_t sess_id, const std::string& full) const;

  // The watcher read a rename of session `sess_id` from `from` to `to` (full
  // paths): true when a recorded move names both and, when an object still
  // stands at `to`, it is the one moved (same device and inode; one move is
  // then used up); false otherwise. The object may have changed since: the
  // rename is the worker's all the same.
  bool ClaimMove(uint64_t sess_id, const char* from, const char* to);

  // Drops every entry of the session (its watch ends).
  void Forget(uint64_t sess_id);

  // Entries and moves held (tests).
  size_t size() const;

 private:
  using Key = std::tuple<uint64_t, uint64_t, uint64_t>;  // session, device, inode
  struct Entry {
    FileIdentity identity;
    unsigned acts = 0;  // not yet claimed
    std::chrono::steady_clock::time_point at;
  };

  using MoveKey = std::tuple<uint64_t, std::string, std::string>;  // session, from, to
  struct Move {
    uint64_t dev = 0;
    uint64_t ino = 0;
    unsigned acts = 0;  // not yet claimed
    std::chrono::steady_clock::time_point at;
  };

  // Under mutex_.
  void RecordLocked(uint64_t sess_id, const FileIdentity& identity);
  void RecordMoveLocked(uint64_t sess_id, const char* from, const char* to, const FileIdentity& identity);
  // Drops what is older than kKeep, at most once a second.
  void SweepLocked(std::chrono::steady_clock::time_point now);

  using StagedKey = std::pair<uint64_t, std::string>;  // session, full path
  // The end of a name's registration; time_point::max() while its Staged lives.
  using StagedUntil = std::chrono::steady_clock::time_point;

  mutable std::mutex mutex_;  // guards entries_, moves_, staged_ and next_sweep_
  std::map<Key, Entry> entries_;
  std::map<MoveKey, Move> moves_;
  std::map<StagedKey, StagedUntil> staged_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

#endif  // SESSION_OWN_CHANGES_H_
