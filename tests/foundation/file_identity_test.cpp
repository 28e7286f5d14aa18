// FileIdentity: "never taken", "nothing there" and an object are three
// states; a re-check matches only two observations of the same state and,
// for an object, every field.
#include "foundation/file_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace {

// A present object with its own value in every field, so each case below can change one field and
// see whether the comparison notices it.
FileIdentity Present() {
  FileIdentity id;
  id.valid = true;
  id.dev = 1;
  id.ino = 2;
  id.size = 3;
  id.mtime_ns = 4000000005;
  id.ctime_ns = 6000000007;
  id.mode = S_IFREG | 0644;
  return id;
}

// An observation was taken but nothing was at the path, so valid stays false.
FileIdentity Absent() {
  FileIdentity id;
  id.absent = true;
  return id;
}

TEST(FileIdentity, UnchangedOnlyForTheSameStateAndEveryField) {
  struct Case {
    const char* name;
    FileIdentity earlier;
    FileIdentity later;
    bool unchanged;
    bool same;  // the stricter test of an object read: never for nothing there
  };
  // Builds Present() with one edit applied, so each case differs from it in just that field.
  const auto changed = [](void (*edit)(FileIdentity&)) {
    FileIdentity id = Present();
    edit(id);
    return id;
  };
  const Case cases[] = {
      {"never taken, then absent", FileIdentity(), Absent(), false, false},
      {"absent, then never taken", Absent(), FileIdentity(), false, false},
      {"never taken twice", FileIdentity(), FileIdentity(), false, false},
      {"absent and still absent", Absent(), Absent(), true, false},
      {"absent, then present", Absent(), Present(), false, false},
      {"present, then absent", Present(), Absent(), false, false},
      {"the same object", Present(), Present(), true, true},
      {"another device", Present(), changed([](FileIdentity& i) { ++i.dev; }), false, false},
      {"another inode", Present(), changed([](FileIdentity& i) { ++i.ino; }), false, false},
      {"another size", Present(), changed([](FileIdentity& i) { ++i.size; }), false, false},
      {"mtime a nanosecond later", Present(), changed([](FileIdentity& i) { ++i.mtime_ns; }), false, false},
      {"mtime a second later", Present(), changed([](FileIdentity& i) { i.mtime_ns += 1000000000; }), false, false},
      {"ctime a nanosecond later", Present(), changed([](FileIdentity& i) { ++i.ctime_ns; }), false, false},
      {"ctime a second later", Present(), changed([](FileIdentity& i) { i.ctime_ns += 1000000000; }), false, false},
      {"permission bits", Present(), changed([](FileIdentity& i) { i.mode ^= 0200; }), false, false},
      {"type bits", Present(), changed([](FileIdentity& i) { i.mode = S_IFDIR | 0644; }), false, false},
  };
  // Unchanged accepts two absent observations but never two never-taken ones. Same is stricter and
  // holds only for the same object read twice with every field equal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on the later observation with the earlier one as argument.
    EXPECT_EQ(c.unchanged, c.later.Unchanged(c.earlier));
    EXPECT_EQ(c.same, c.later.Same(c.earlier));
  }
}

// SameObject: the object a conflict rename may move. A folder stays itself
// while its entries (and so its times) change; a file does not through a
// write; a new object at the name is never the old one.
TEST(FileIdentity, SameObjectKeepsAFolderThroughItsEntriesNotAFileThroughAWrite) {
  struct Case {
    const char* name;
    FileIdentity earlier;
    FileIdentity later;
    bool same_object;
  };
  using Edit = void (*)(FileIdentity&);
  // Every object here has a known birth time, so the folder cases can check what a changed or
  // missing birth time does.
  const auto make = [](uint32_t mode, Edit edit) {
    FileIdentity id = Present();
    id.mode = mode;
    id.has_btime = true;
    id.btime_ns = 1000000001;
    edit(id);
    return id;
  };
  const auto file = [&](Edit edit) { return make(S_IFREG | 0644, edit); };
  const auto folder = [&](Edit edit) { return make(S_IFDIR | 0755, edit); };
  const Edit keep = [](FileIdentity&) {};
  const Case cases[] = {
      {"file unchanged", file(keep), file(keep), true},
      {"file written (size)", file(keep), file([](FileIdentity& i) { ++i.size; }), false},
      {"file written (mtime)", file(keep), file([](FileIdentity& i) { ++i.mtime_ns; }), false},
      {"file chmod (ctime)", file(keep), file([](FileIdentity& i) { ++i.ctime_ns; }), false},
      {"file replaced (inode)", file(keep), file([](FileIdentity& i) { ++i.ino; }), false},
      {"folder unchanged", folder(keep), folder(keep), true},
      {"folder with an entry more", folder(keep),
       folder([](FileIdentity& i) {
         // An entry added to a folder moves its times and size, which SameObject does not count
         // against a folder.
         i.mtime_ns += 5;
         i.ctime_ns += 5;
         i.size += 4096;
       }),
       true},
      {"folder made anew, inode reused", folder(keep), folder([](FileIdentity& i) { i.btime_ns += 7; }), false},
      {"folder, birth time known once", folder(keep), folder([](FileIdentity& i) { i.has_btime = false; }), true},
      {"folder replaced (inode)", folder(keep), folder([](FileIdentity& i) { ++i.ino; }), false},
      {"file, then a folder of its inode", file(keep), folder(keep), false},
      {"folder, then a file of its inode", folder(keep), file(keep), false},
      {"present, then absent", file(keep), Absent(), false},
      {"never taken", FileIdentity(), FileIdentity(), false},
  };
  // As the cases give it, a folder stays the same object through changed times and size, but not
  // through a new inode, a new birth time or a change of type; a birth time known on one side only
  // is not counted. A file stops being the same object at any change of size, mtime, ctime or
  // inode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.same_object, c.earlier.SameObject(c.later));
  }
}

class FileIdentityDisk : public testsupport::TempDirTest {};

TEST_F(FileIdentityDisk, SameObjectOnDisk) {
  ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0700));
  WriteFile("file", "abc");
  const FileIdentity dir = FileIdentity::Of(Path("dir"));
  const FileIdentity file = FileIdentity::Of(Path("file"));
  struct stat st;
  ASSERT_EQ(0, lstat(Path("file").c_str(), &st));
  EXPECT_EQ(static_cast<uint64_t>(st.st_dev), file.dev);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), file.ino);
  // Writing a new entry into "dir" changes the folder's times, yet the folder remains the same
  // object.
  WriteFile("dir/entry", "new");
  EXPECT_TRUE(dir.SameObject(FileIdentity::Of(Path("dir"))));
  // Rewriting "file" with one byte more changes its size, so it is no longer the same object.
  WriteFile("file", "abcd");
  EXPECT_FALSE(file.SameObject(FileIdentity::Of(Path("file"))));
}

// A default-constructed identity is "never taken". Of on a path that is missing, or below a
// regular file, gives "taken and absent", and two such readings count as unchanged.
TEST_F(FileIdentityDisk, OfTellsNothingThereFromNeverTaken) {
  const std::string missing = Path("missing");
  const std::string below_file = Path("file/below");  // ENOTDIR
  EXPECT_FALSE(FileIdentity().Taken());
  WriteFile("file", "abc");
  for (const std::string& path : {missing, below_file}) {
    SCOPED_TRACE(path);
    const FileIdentity id = FileIdentity::Of(path);
    EXPECT_TRUE(id.Taken());
    EXPECT_TRUE(id.absent);
    EXPECT_FALSE(id.valid);
    EXPECT_TRUE(FileIdentity::Of(path).Unchanged(id));
  }
  const FileIdentity file = FileIdentity::Of(Path("file"));
  ASSERT_TRUE(file.valid);
  EXPECT_FALSE(file.absent);
  EXPECT_EQ(3u, file.size);
  EXPECT_TRUE(FileIdentity::Of(Path("file")).Unchanged(file));
  // Replaced by a file of the same size (a save through a new file).
  WriteFile("other", "xyz");
  // The rename puts a different inode at the name with the same 3-byte size, so the size alone
  // cannot show the change; the other fields do.
  ASSERT_EQ(0, rename(Path("other").c_str(), Path("file").c_str()));
  EXPECT_FALSE(FileIdentity::Of(Path("file")).Unchanged(file));
  ASSERT_EQ(0, unlink(Path("file").c_str()));
  // After the unlink the path reads as absent, which never counts as unchanged against a present
  // object.
  EXPECT_FALSE(FileIdentity::Of(Path("file")).Unchanged(file));
}

}  // namespace
