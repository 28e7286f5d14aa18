/*
 * Wraps POSIX file descriptors for the delta code: open, read, positioned read, seek, stat, sync,
 * write-behind and close, each printing a line through delta_report when it fails. The
 * asynchronous write pair does its work at once: fd_aio_writev runs the whole write through
 * WriteAll and keeps the result and errno in the fd_aio_t, and fd_aio_wait hands them back later,
 * restoring errno. Each write needs exactly one wait; a second wait returns 0. fd_write chains the
 * two into a plain blocking write.
 */
#include "delta/fd_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "delta/report.h"

namespace {

// Linux moves at most this many bytes in one read(2) or write(2).
constexpr unsigned kMaxTransfer = 0x7ffff000u;

// Writes every byte of the pieces in order, restarting after EINTR and short
// counts. Advances `iov` past what was written. Returns the total written,
// or -1 with errno set.
int64_t WriteAll(int fd, struct iovec* iov, unsigned count) {
  int64_t total = 0;
  while (count > 0) {
    // Empty pieces are skipped first: a lone empty piece would go to write(2), return 0 and be
    // taken for the EIO case below.
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    // A single piece uses write(2), capped at kMaxTransfer, so a larger piece is finished over
    // several turns of the loop.
    const int batch = count > IOV_MAX ? IOV_MAX : static_cast<int>(count);
    const ssize_t n = batch == 1 ? write(fd, iov->iov_base, iov->iov_len > kMaxTransfer ? kMaxTransfer : iov->iov_len)
                                 : writev(fd, iov, batch);
    if (n < 0) {
      // Nothing was consumed, so the same pieces are tried again unchanged.
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      // A regular file never takes zero bytes of a non-empty write; failing
      // here keeps a broken device from spinning this loop for ever.
      errno = EIO;
      return -1;
    }
    total += n;
    // Walks the pieces that n covers: whole pieces are zeroed and passed, and a partly written one
    // is advanced in place. For example, pieces of 10 and 20 bytes with n = 15 leave the second
    // starting 5 bytes in, with 15 left.
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      if (left >= iov->iov_len) {
        left -= iov->iov_len;
        iov->iov_len = 0;
        ++iov;
        --count;
      } else {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
        left = 0;
      }
    }
  }
  return total;
}

}  // namespace

int fd_open_read(ustring const& path, fd_t& fd) {
  const int h = open(path.c_str_utf8(), O_RDONLY | O_CLOEXEC);
  if (h < 0) {
    delta_report("xio (%d): CreateFile: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  // Only a hint for the read-ahead; the file reads the same without it.
  (void)posix_fadvise(h, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd.handle = h;
  return 0;
}

int fd_open_write(ustring const& path, fd_t& fd) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, instead of
  // writing through it; 0666 is reduced by the umask.
  const int h = open(path.c_str_utf8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (h < 0) {
    delta_report("xio (%d): CreateFile: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  fd.handle = h;
  return 0;
}

int fd_read(fd_t& fd, void* buf, unsigned n) {
  if (n > kMaxTransfer) n = kMaxTransfer;
  for (;;) {
    const ssize_t got = read(fd.handle, buf, n);
    // 0 means end of file; the caller decides whether a short read is an error.
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    delta_report("xio (%d): ReadFile: Error Code %d\n", __LINE__, errno);
    return -1;
  }
}

int fd_read_at(fd_t& fd, void* buf, unsigned n, uint64_t offset) {
  if (n > kMaxTransfer) n = kMaxTransfer;
  // A larger offset would turn negative as an off_t, so it is refused with EINVAL.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    delta_report("xio (%d): ReadFile: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  for (;;) {
    const ssize_t got = pread(fd.handle, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    delta_report("xio (%d): ReadFile: Error Code %d\n", __LINE__, errno);
    return -1;
  }
}

int64_t fd_write(fd_t& fd, void const* buf, unsigned n) {
  fd_aio_t aio;
  if (fd_aio_write(aio, fd, buf, n) != 0) {
    delta_report("xio (%d): fd_aio_write: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  const int64_t written = fd_aio_wait(aio);
  if (written < 0) {
    delta_report("xio (%d): fd_aio_wait: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  return written;
}

int fd_write_int(fd_t& fd, uint32_t v) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                  static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  // High byte first, so 0x01020304 is written as 01 02 03 04; success only when all four bytes
  // went out.
  return fd_write(fd, bytes, 4) == 4 ? 0 : -1;
}

int fd_seek(fd_t& fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    delta_report("xio (%d): SetFilePointer: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  if (lseek(fd.handle, static_cast<off_t>(offset), SEEK_SET) < 0) {
    delta_report("xio (%d): SetFilePointer: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  return 0;
}

int fd_stat(fd_t& fd, uint64_t& size) {
  struct stat st;
  if (fstat(fd.handle, &st) != 0) {
    delta_report("xio (%d): GetFileInformationByHandle: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int fd_sync(fd_t& fd) {
  if (!fd_is_open(fd)) return -1;
  if (fsync(fd.handle) != 0) {
    delta_report("xio (%d): FlushFileBuffers: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  return 0;
}

void fd_write_behind(fd_t& fd, uint64_t offset, uint64_t length) {
  // sync_file_range reads a length of 0 as through end of file, so an empty range returns here
  // instead. Its result is ignored because it only starts the disk write.
  if (!fd_is_open(fd) || length == 0 || offset > static_cast<uint64_t>(INT64_MAX)) return;
  (void)sync_file_range(fd.handle, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void fd_close(fd_t& fd) {
  if (!fd_is_open(fd)) return;
  // Linux releases the descriptor even when close reports an error, and
  // retrying could close a descriptor another thread has just received.
  (void)close(fd.handle);
  fd.handle = -1;
}

bool fd_is_open(fd_t const& fd) { return fd.handle >= 0; }

int fd_aio_write(fd_aio_t& aio, fd_t& fd, void const* buf, unsigned n) {
  struct iovec iov = {const_cast<void*>(buf), n};
  return fd_aio_writev(aio, fd, &iov, 1);
}

int fd_aio_writev(fd_aio_t& aio, fd_t& fd, struct iovec* iov, unsigned count) {
  if (!fd_is_open(fd)) {
    errno = EBADF;
    delta_report("xio (%d): WriteFile: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  aio.file = fd.handle;
  aio.pending = true;
  aio.result = WriteAll(fd.handle, iov, count);
  // errno is saved at once, before other calls can change it; fd_aio_wait puts it back.
  aio.error = aio.result < 0 ? errno : 0;
  return 0;
}

int64_t fd_aio_wait(fd_aio_t& aio) {
  // With no write pending there is nothing to report, so 0 comes back and errno is left as it is.
  if (!aio.pending) return 0;
  aio.pending = false;
  if (aio.result < 0) {
    errno = aio.error;
    delta_report("xio (%d): GetOverlappedResult: Error Code %d\n", __LINE__, errno);
    return -1;
  }
  return aio.result;
}
