#include "delta/copy_handler.h"

#include <fcntl.h>

#include <cerrno>

#include "delta/report.h"

namespace {

// Appended bytes whose disk write is started at once.
constexpr uint64_t kWriteBackStep = 8u << 20;

}  // namespace

CopyHandler::CopyHandler(ustring const& path) : file(path) {}

CopyHandler::~CopyHandler() { fd_close(fd); }

int CopyHandler::begin() {
  if (fd_open_write(file, fd) != 0) {
    delta_report("api (%d): fd_open_write: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  return 0;
}

int CopyHandler::update(void const* data, unsigned len) {
  if (fd_aio_write(aio, fd, data, len) != 0) {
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
    delta_report("api (%d): fd_aio_wait: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  written += expected;
  if (written - flushing >= kWriteBackStep) {
    // Only a hint: a pipe or a device refuses it, and the flush that makes
    // the copy durable reports any failure of the disk.
    (void)sync_file_range(fd.handle, static_cast<off_t>(flushing), static_cast<off_t>(written - flushing),
                          SYNC_FILE_RANGE_WRITE);
    flushing = written;
  }
  return 0;
}

int CopyHandler::end() {
  fd_close(fd);
  file.clear();
  return 0;
}
