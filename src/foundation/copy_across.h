// The one copy of a regular file onto another file system, for every move
// that a rename cannot make (EXDEV): the download's placement, the recycle
// move and the file layer's rename fallback.
//
// The bytes go to a temporary beside the target, in the target's folder,
// under a name of one shape (IsCopyTemporaryName) that no user file has:
// the watcher, the scans and the filter pass over such names, and a start
// removes those a copy cut short left behind. The temporary gets the
// source's permission bits and times and is flushed; then the caller's
// final step moves it onto the target, and the folder is flushed. On every
// failure the temporary is removed and the source is left as it was; the
// caller removes the source once the target is in place.
//
// Threads: any. CopyAcross takes no lock; the final step takes what its
// caller needs (the file layer's rename_mutex(), an own-changes act), for
// that rename only, never across the copy.
#ifndef FOUNDATION_COPY_ACROSS_H_
#define FOUNDATION_COPY_ACROSS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TmpNameGen;

// The temporaries' shape: kCopyTemporaryPrefix and then the eight
// characters of one TmpNameGen name, nothing more. Hidden (a leading "."),
// as file managers show no half-made file.
inline constexpr char kCopyTemporaryPrefix[] = ".ZarqelonCopy-";

// Whether the last component `leaf` has the temporaries' shape (bytes
// compared exactly).
bool IsCopyTemporaryName(std::string_view leaf);
// The same for the last component of `path` (after its last "/").
bool IsCopyTemporaryPath(std::string_view path);

// Now, in nanoseconds of the coarse wall clock that the kernel stamps file
// times with: a file changed after the call has a change time no earlier.
int64_t FileClockNowNs();

// Removes the entry `leaf` of the open folder `dir_fd` (AT_FDCWD: a path)
// when it has the temporaries' shape, is a regular file and was last
// changed before `started_ns` (FileClockNowNs at the daemon's start): a
// copy cut short in an earlier run, which no copy of this run can be.
// True when it was removed.
bool RemoveStaleCopyTemporary(int dir_fd, const char* leaf, int64_t started_ns);

// A fresh name of the shape drawn from `names`.
std::string CopyTemporaryName(TmpNameGen& names);

// What the caller of CopyAcross brings; each member outlives the call.
struct CopyAcrossSteps {
  // Draws the temporaries' names. A taken name draws the next one.
  TmpNameGen& names;
  // When set: runs with the temporary's entry name in the target's folder
  // right before that entry is made (e.g. to tell the watcher of it).
  std::function<void(const std::string& temp)> before_create;
  // Tests: when set, runs on the copying thread once the temporary exists
  // and before a byte is copied.
  std::function<void()> copy_started;
};

// The final step: moves the whole, flushed temporary `temp`, an entry of
// the folder `dir_fd`, onto its target. 0, or the errno value of the
// refusal, with the temporary still at `temp`.
using CopyAcrossPut = std::function<int(int dir_fd, const char* temp)>;

// Copies the regular file `from` (never followed when a link) into the
// open folder `dir_fd` under a fresh temporary name, then runs `put`, then
// flushes the folder (a failed flush only weakens a crash: not reported).
// 0 once `put` succeeded; else the errno value (ELOOP: `from` is a link;
// EINVAL: not a regular file; what `put` returned) and nothing of the copy
// is left. `from` is never changed.
int CopyAcross(const char* from, int dir_fd, const CopyAcrossSteps& steps, const CopyAcrossPut& put);

#endif  // FOUNDATION_COPY_ACROSS_H_
