// RecycledUnrecorded: the objects a worker moved into a session's recycle
// folder whose rows it could not write (the event database refused the
// write: its disk full, a lock, damage). The event of such an object stays
// pending; a later attempt finds the object gone from its path and writes
// its rows as recycle rows under the name it has in the recycle folder, so
// that nothing of it is fetched again and the recycle cleaner purges it in
// time. One name per session and path, in memory only: after a stop, the
// next attempt finds no name and only the path's records go (the start
// empties the working folder, the recycle folder with it).
//
// Threads: any; each call takes the lock alone and calls out to nothing.
#ifndef WORKER_RECYCLED_UNRECORDED_H_
#define WORKER_RECYCLED_UNRECORDED_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/ustring.h"

class RecycledUnrecorded {
 public:
  // The table every worker of the process shares.
  static RecycledUnrecorded& Shared();

  RecycledUnrecorded() = default;
  RecycledUnrecorded(const RecycledUnrecorded&) = delete;
  RecycledUnrecorded& operator=(const RecycledUnrecorded&) = delete;

  // The object of session `sess_id` at `full_path` (its local path) is in
  // the recycle folder as `name` ("/" + its name there), unrecorded.
  void Note(uint64_t sess_id, const ustring& full_path, const ustring& name);
  // The name noted for the path, no longer noted; "" when none.
  ustring Take(uint64_t sess_id, const ustring& full_path);

 private:
  using Key = std::pair<uint64_t, std::string>;

  std::mutex lock_;
  std::map<Key, ustring> names_;  // guarded by lock_
};

#endif  // WORKER_RECYCLED_UNRECORDED_H_
