// Another client's change of more than one slice of the daemon's queue,
// whose first slice waits: the folder cases' fixture for a pull carried out
// in slices.
#ifndef TESTS_E2E_HELD_SLICES_H_
#define TESTS_E2E_HELD_SLICES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {

// Holds the download of "/many/f.txt" at the stand-in (hold "slice"), then
// applies in one change "/many", that file, 1,000 folders below it (more
// than a slice of 1,000 changes) and `last`, so that one pull answers them
// all and the first slice waits on the held download. Every attempt is
// held until the release: the daemon gives a download up at its reply
// time-out and asks again, and under load the slice's 1,000 folders (and
// their echoes, which come before any later folder of the root) may take
// longer than that. The hold's id, or 0 when the hold or the change could
// not be made.
inline uint64_t ApplyWithTheFirstSliceHeld(SyncBed& bed, const std::vector<ServerStandIn::Change>& last = {}) {
  constexpr int kFolders = 1000;
  const uint64_t held = bed.server().Fault({{"action", "resume_download"},
                                            {"path", "/many/f.txt"},
                                            {"hold", "slice"},
                                            {"hold_max_ms", 240000},
                                            {"count", -1}});
  if (held == 0) return 0;
  const std::string file = "a file of another client";
  bed.Remember(file);
  std::vector<ServerStandIn::Change> changes{ServerStandIn::Change::Mkdir("/many"),
                                             ServerStandIn::Change::Put("/many/f.txt", file)};
  for (int i = 0; i < kFolders; ++i) changes.push_back(ServerStandIn::Change::Mkdir("/many/d" + std::to_string(i)));
  changes.insert(changes.end(), last.begin(), last.end());
  return bed.server().Apply(changes).size() == changes.size() ? held : 0;
}

}  // namespace e2e

#endif  // TESTS_E2E_HELD_SLICES_H_
