#include "foundation/copy_across.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/tmp_name_gen.h"
#include "platform/copy_data.h"
#include "platform/unique_fd.h"

namespace {

// The name characters TmpNameGen draws from, and how many make a name.
constexpr char kNameAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
constexpr size_t kNameLength = 8;
// Fresh names drawn before a copy gives up (EEXIST).
constexpr int kMaxTempTries = 100;
constexpr size_t kBufferSize = 1 << 20;

}  // namespace

bool IsCopyTemporaryName(std::string_view leaf) {
  const std::string_view prefix(kCopyTemporaryPrefix);
  if (leaf.size() != prefix.size() + kNameLength || leaf.substr(0, prefix.size()) != prefix) return false;
  for (const char c : leaf.substr(prefix.size())) {
    if (c == '\0' || std::strchr(kNameAlphabet, c) == nullptr) return false;
  }
  return true;
}

bool IsCopyTemporaryPath(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return IsCopyTemporaryName(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int64_t FileClockNowNs() {
  struct timespec now;
  (void)clock_gettime(CLOCK_REALTIME_COARSE, &now);  // cannot fail for a known clock
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool RemoveStaleCopyTemporary(int dir_fd, const char* leaf, int64_t started_ns) {
  if (!IsCopyTemporaryPath(leaf)) return false;
  struct stat st;
  if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return changed < started_ns && unlinkat(dir_fd, leaf, 0) == 0;
}

std::string CopyTemporaryName(TmpNameGen& names) {
  return std::string(kCopyTemporaryPrefix) + names.getTmpName().c_str_utf8();
}

int CopyAcross(const char* from, int dir_fd, const CopyAcrossSteps& steps, const CopyAcrossPut& put) {
  platform::UniqueFd in(open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) return errno;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;

  std::string temp;
  platform::UniqueFd out;
  for (int tries = 0; tries < kMaxTempTries && !out.valid(); ++tries) {
    temp = CopyTemporaryName(steps.names);
    if (steps.before_create) steps.before_create(temp);
    // O_EXCL|O_NOFOLLOW: nothing planted at the name is followed or reused.
    out.reset(openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) return errno;
  }
  if (!out.valid()) return EEXIST;
  if (steps.copy_started) steps.copy_started();

  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBufferSize]);
  int err = buf ? 0 : ENOMEM;
  platform::CopyStep step = platform::CopyStep::kRead;
  if (err == 0) err = platform::CopyData(in.get(), out.get(), buf.get(), kBufferSize, &step);
  // The copy keeps the source's permission bits and times, as a rename would.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (err == 0 && fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  if (err == 0 && futimens(out.get(), times) != 0) err = errno;
  if (err == 0 && fsync(out.get()) != 0) err = errno;
  if (err == 0 && close(out.release()) != 0) err = errno;  // a delayed write error shows here
  if (err == 0) err = put(dir_fd, temp.c_str());
  if (err != 0) {
    out.reset();
    (void)unlinkat(dir_fd, temp.c_str(), 0);  // only the copy made here
    return err;
  }
  (void)fsync(dir_fd);  // the file is in place; a failed flush only weakens a crash
  return 0;
}
