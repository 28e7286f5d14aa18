#include "delta/copy_handler.h"

#include <cerrno>

#include "delta/report.h"

namespace {

// The disk write of an output is started once this much is appended.
constexpr uint64_t kWriteBehind = 8u << 20;

}  // namespace

CopyHandler::CopyHandler(ustring const& path) : file(path) {}

CopyHandler::~CopyHandler() { fd_close(fd); }

int CopyHandler::begin() {
  error = 0;
  if (fd_open_write(file, fd) != 0) {
    error = errno;
    delta_report("api (%d): fd_open_write: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  written = behind = 0;
  return 0;
}

int CopyHandler::update(void const* data, unsigned len) {
  if (fd_aio_write(aio, fd, data, len) != 0) {
    error = errno;
    delta_report("api (%d): fd_aio_write: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  started = len;
  return 0;
}

int CopyHandler::wait() {
  const unsigned expected = started;
  started = 0;
  const int64_t done = fd_aio_wait(aio);
  if (done != static_cast<int64_t>(expected)) {
    // A short count without an error cannot come from WriteAll; kept apart
    // from a full disk all the same.
    error = done < 0 ? errno : EIO;
    delta_report("api (%d): fd_aio_wait: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  written += expected;
  if (written - behind >= kWriteBehind) {
    fd_write_behind(fd, behind, written - behind);
    behind = written;
  }
  return 0;
}

int CopyHandler::end() {
  fd_close(fd);
  file.clear();
  return 0;
}
