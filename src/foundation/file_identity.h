// FileIdentity: what lstat tells of a path at one moment, precise enough to
// see a rewrite that keeps the size and the second of the modification time.
//
// Three states: never taken (the default); taken and absent (lstat found
// nothing there: a valid observation, so that "still nothing there" can be
// told from "never looked"); taken and valid (the fields describe the object).
#ifndef FOUNDATION_FILE_IDENTITY_H_
#define FOUNDATION_FILE_IDENTITY_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

#include "foundation/ustring.h"

struct FileIdentity {
  bool valid = false;   // an object was there and the fields below describe it
  bool absent = false;  // taken, and lstat failed: nothing there this process can see
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t mode = 0;  // type and permission bits
  // The birth time, when the file system keeps one (Of only): it tells a
  // new object from an old one whose inode number it reuses.
  bool has_btime = false;
  int64_t btime_ns = 0;

  // lstat of `path` (statx, not following a link); absent when it fails.
  // Any failure counts as absent: a path this process cannot look into
  // holds nothing that a move made without replacing could destroy either.
  static FileIdentity Of(const ustring& path) { return Of(path.c_str_utf8()); }
  static FileIdentity Of(const char* path) {
    struct statx sx;
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      FileIdentity none;
      none.absent = true;
      return none;
    }
    FileIdentity id;
    id.valid = true;
    id.dev = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    id.ino = sx.stx_ino;
    id.size = sx.stx_size;
    id.mtime_ns = static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
    id.mode = sx.stx_mode;
    id.has_btime = (sx.stx_mask & STATX_BTIME) != 0;
    if (id.has_btime) id.btime_ns = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    return id;
  }

  // What `st` (a successful stat) says.
  static FileIdentity FromStat(const struct stat& st) {
    FileIdentity id;
    id.valid = true;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    id.mode = static_cast<uint32_t>(st.st_mode);
    return id;
  }

  // Whether an observation was taken (an object, or nothing there).
  bool Taken() const { return valid || absent; }

  // Both valid and every field equal: the same object, unchanged. A change
  // of ctime or mode alone (a new link, a chmod) counts as a change: better
  // one whole upload too many. The mode is compared too because two changes
  // within one tick of the kernel's clock can leave the same ctime. Nothing
  // there twice is not the same object (a file read before it vanished).
  bool Same(const FileIdentity& o) const {
    return valid && o.valid && dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns && mode == o.mode;
  }

  // Whether `o` shows the same object as this, left as it was where that
  // matters: both valid, the same type, device and inode (and birth time
  // when both have one), and for anything but a folder Same (a file written
  // since is not the version looked at). A folder stays itself while
  // entries come and go inside it (its times change with them); one made
  // anew at the name may reuse the inode number, which its birth time shows.
  bool SameObject(const FileIdentity& o) const {
    if (!valid || !o.valid || (mode & S_IFMT) != (o.mode & S_IFMT) || dev != o.dev || ino != o.ino) return false;
    if (has_btime && o.has_btime && btime_ns != o.btime_ns) return false;
    return S_ISDIR(mode) || Same(o);
  }

  // Whether the path still looks as it did: both taken, and nothing there
  // both times or the Same object. Never when either was not taken.
  bool Unchanged(const FileIdentity& earlier) const {
    if (!Taken() || !earlier.Taken()) return false;
    return absent ? earlier.absent : Same(earlier);
  }
};

#endif  // FOUNDATION_FILE_IDENTITY_H_
