/*
 * Tests ConflictRename and WhiteSpaceConflictRename. Both move a file or folder aside to a new
 * name built from its own name, a client name, the clock's time and a reason. They take the first
 * free candidate and never replace an existing entry, whether a file or an empty folder. The
 * fixture fixes the clock and the time zone, so every name ends in a known time text. It also
 * sends the logger to a file, so each test can find the exact line a rename or a failure writes.
 * The last test drives the callback form of ConflictRename and checks the order in which it calls
 * the caller's steps.
 */
#include "foundation/conflict_rename.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "platform/local_time.h"
#include "support/temp_dir.h"

namespace {

// Oracle: LC_ALL=C TZ=UTC date -d @1362665100 '+%b-%d-%H%M-%Y'
const std::string kTime = "Mar-07-1405-2013";
// Handed to platform::SetClockForTest, so every suffix built during a test carries kTime.
time_t FixedClock() { return 1362665100; }

class ConflictRenameTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // With TZ set to UTC and tzset called, the clock's value formats as kTime whatever zone the
    // machine runs in.
    setenv("TZ", "UTC", 1);
    tzset();
    platform::SetClockForTest(&FixedClock);
    // The levels file raises conflict_rename to level 7, so the success lines the tests look for
    // are written, not only the errors.
    WriteFile("levels", "conflict_rename_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, Path("log").c_str(),
                                    Path("levels").c_str(), 50));
    MakeDir("s");
  }
  void TearDown() override {
    // The clock override is process-wide; clearing it keeps later tests in the binary on the real
    // clock.
    platform::SetClockForTest(nullptr);
    Logger::ResetForTest();
  }

  void MakeDir(const std::string& rel) const { ASSERT_EQ(0, mkdir(Path(rel).c_str(), 0777)) << rel; }
  bool Exists(const std::string& rel) const {
    struct stat st;
    // Uses lstat rather than stat, so a link at the name counts as present even when it points
    // nowhere.
    return lstat(Path(rel).c_str(), &st) == 0;
  }
  // The names in folder `rel`, "." and ".." left out.
  std::set<std::string> List(const std::string& rel) const {
    std::set<std::string> names;
    DIR* dir = opendir(Path(rel).c_str());
    // EXPECT rather than ASSERT, because a gtest fatal assertion cannot be used in a function that
    // returns a value; the empty set returned then fails the caller's checks.
    EXPECT_NE(nullptr, dir) << rel;
    if (dir == nullptr) return names;
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
  }
  std::string Log() const { return ReadFile("log"); }
};

// Three conflicts on the same file: the first takes the name with no counter, the next ones _1 and
// _2.
TEST_F(ConflictRenameTest, EachNewConflictTakesTheNextFreeNameAndKeepsTheOthers) {
  const std::string names[] = {
      "report_PC1_" + kTime + "_Conflict.txt",
      "report_PC1_" + kTime + "_Conflict_1.txt",
      "report_PC1_" + kTime + "_Conflict_2.txt",
  };
  for (int k = 0; k < 3; ++k) {
    // A fresh report.txt each round holds its round number, so a later move that replaced an
    // earlier one would show up as a wrong version.
    WriteFile("s/report.txt", "version " + std::to_string(k));
    ASSERT_EQ(0, ConflictRename(Path("s/report.txt").c_str(), "PC1", "Conflict")) << k;
    EXPECT_NE(std::string::npos,
              Log().find("): ConflictRename from [" + Path("s/report.txt") + "] to [" +
                         Path("s/" + names[k]) + "], reason = [Conflict].\n"))
        << Log();
  }
  // Only the three conflict names remain and report.txt is gone, so each call moved the file
  // rather than copied it.
  EXPECT_EQ(std::set<std::string>(std::begin(names), std::end(names)), List("s"));
  for (int k = 0; k < 3; ++k) EXPECT_EQ("version " + std::to_string(k), ReadFile("s/" + names[k]));
}

TEST_F(ConflictRenameTest, WhereTheSuffixGoes) {
  // The suffix has the shape "_", client, "_", time, "_", reason; each case below says where it is
  // put into the name.
  const std::string sfx = "_PC1_" + kTime + "_Conflict";
  struct Case {
    const char* what;
    std::string name;                // file, or folder when it ends in "/"
    std::vector<std::string> taken;  // files, or empty folders when ending in "/"
    std::string want;
  };
  const Case cases[] = {
      {"no extension", "readme", {}, "readme" + sfx},
      {"dot only in the folder name", "s.d/readme", {}, "s.d/readme" + sfx},
      {"last dot wins", "archive.tar.gz", {}, "archive.tar" + sfx + ".gz"},
      {"trailing dot, first try", "a.", {}, "a." + sfx},
      {"trailing dot, counter goes before it", "a.", {"a." + sfx}, "a" + sfx + "_1."},
      {"leading dot only", ".profile", {}, sfx + ".profile"},
      {"backslash is part of the name", "x.y\\z", {}, "x" + sfx + ".y\\z"},
      {"folder with a dot", "photos.2012/", {}, "photos" + sfx + ".2012"},
      {"empty folder on the first name is not replaced", "docs/", {"docs" + sfx + "/"},
       "docs" + sfx + "_1"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder c0, c1, ..., so the taken names of one case cannot collide
    // with another's.
    const std::string dir = "c" + std::to_string(i++) + "/";
    MakeDir(dir);
    const size_t inner = c.name.find('/');
    // For "s.d/readme" the parent "s.d" is made first; a name ending in "/" is itself the folder
    // to move and is made further down.
    if (inner != std::string::npos && inner + 1 < c.name.size()) MakeDir(dir + c.name.substr(0, inner));
    for (const std::string& t : c.taken) {
      // Taken names ending in "/" are empty folders; they are checked later to still be empty,
      // which proves the move did not land inside them.
      if (t.back() == '/') {
        MakeDir(dir + t);
      } else {
        WriteFile(dir + t, "taken");
      }
    }
    std::string from = c.name;
    // A folder to move gets a file inside, so the check after the move can tell the folder went
    // whole to the wanted name.
    if (from.back() == '/') {
      from.pop_back();
      MakeDir(dir + from);
      WriteFile(dir + from + "/inside", "payload");
    } else {
      WriteFile(dir + from, "payload");
    }
    // Worked example: in "archive.tar.gz" the last dot stands before "gz", so the suffix goes
    // between "archive.tar" and ".gz".
    ASSERT_EQ(0, ConflictRename(Path(dir + from).c_str(), "PC1", "Conflict"));
    // The old name is gone in every case: a move, not a copy.
    EXPECT_FALSE(Exists(dir + from));
    if (c.name.back() == '/') {
      EXPECT_EQ("payload", ReadFile(dir + c.want + "/inside"));
    } else {
      EXPECT_EQ("payload", ReadFile(dir + c.want));
    }
    // Every taken entry keeps its content, or stays an empty folder.
    for (const std::string& t : c.taken) {
      if (t.back() == '/') {
        EXPECT_TRUE(List(dir + t).empty()) << t;
      } else {
        EXPECT_EQ("taken", ReadFile(dir + t));
      }
    }
  }
}

// The candidates are the plain conflict name and _1 to _99, 100 in all. With every one taken the
// call returns -1, and the folder still holds those 100 plus report.txt, 101 entries.
TEST_F(ConflictRenameTest, AllCandidatesTakenMovesNothing) {
  const std::string stem = "s/report_PC1_" + kTime + "_Conflict";
  WriteFile(stem + ".txt", "plain");
  for (int n = 1; n <= 99; ++n) WriteFile(stem + "_" + std::to_string(n) + ".txt", std::to_string(n));
  WriteFile("s/report.txt", "mine");

  EXPECT_EQ(-1, ConflictRename(Path("s/report.txt").c_str(), "PC1", "Conflict"));

  EXPECT_EQ(101u, List("s").size());
  EXPECT_EQ("mine", ReadFile("s/report.txt"));
  EXPECT_EQ("plain", ReadFile(stem + ".txt"));
  for (int n = 1; n <= 99; ++n) {
    EXPECT_EQ(std::to_string(n), ReadFile(stem + "_" + std::to_string(n) + ".txt"));
  }
  // The failure is logged at ERROR level, naming the last candidate tried, _99, as the target,
  // with err -1.
  EXPECT_NE(std::string::npos, Log().find("[ERROR] conflict-rename("));
  EXPECT_NE(std::string::npos,
            Log().find("): ConflictRename failed. From:[" + Path("s/report.txt") + "] To:[" +
                       Path(stem + "_99.txt") + "] err = [-1]\n"))
      << Log();
}

TEST_F(ConflictRenameTest, SlashInClientNameStaysInTheFolder) {
  WriteFile("s/report.txt", "mine");
  // Made with the part of the client name before the slash, which is where a path split at the "/"
  // would have put the file.
  MakeDir("s/report_a");  // where "a/b" would have led
  ASSERT_EQ(0, ConflictRename(Path("s/report.txt").c_str(), "a/b", "Conflict"));
  // The "/" in the client name becomes "_" in the conflict name.
  EXPECT_EQ("mine", ReadFile("s/report_a_b_" + kTime + "_Conflict.txt"));
  EXPECT_TRUE(List("s/report_a").empty());
}

TEST_F(ConflictRenameTest, FailuresAreReportedAndLeaveTheFileWhereItIs) {
  // Missing source.
  EXPECT_EQ(-1, ConflictRename(Path("s/gone.txt").c_str(), "PC1", "Conflict"));
  // A missing source fails with -1, and nothing is created in the folder.
  EXPECT_TRUE(List("s").empty());
  EXPECT_NE(std::string::npos, Log().find("): ConflictRename failed. From:[" + Path("s/gone.txt")));

  // A conflict name over the 255-byte limit of one component.
  const std::string longname = std::string(240, 'n') + ".txt";
  WriteFile("s/" + longname, "mine");
  EXPECT_EQ(-100, ConflictRename(Path("s/" + longname).c_str(), "PC1", "Conflict"));
  EXPECT_EQ("mine", ReadFile("s/" + longname));
  EXPECT_EQ(1u, List("s").size());
}

TEST_F(ConflictRenameTest, WhiteSpaceNameIsTrimmedWhenFreeElseGetsAConflictName) {
  const std::string sfx = "_PC1_" + kTime + "_WhiteSpaceConflict";
  // The whitespace rename tries the trimmed name first, then the suffix with no counter, then
  // counters from _0. ConflictRename's counter starts at _1.
  const std::string expected[] = {"a.txt", "a" + sfx + ".txt", "a" + sfx + "_0.txt",
                                  "a" + sfx + "_1.txt"};
  for (int k = 0; k < 4; ++k) {
    // Four rounds recreate " a.txt ", so each of the four candidates is taken in turn.
    WriteFile("s/ a.txt ", "version " + std::to_string(k));
    // The second argument is the name to trim, given apart from the full path.
    ASSERT_EQ(0, WhiteSpaceConflictRename(Path("s/ a.txt ").c_str(), " a.txt ", "PC1")) << k;
    EXPECT_NE(std::string::npos,
              Log().find("): WhiteSpaceConflictRename from [" + Path("s/ a.txt ") + "] to [" +
                         Path("s/" + expected[k]) + "].\n"))
        << Log();
  }
  EXPECT_EQ(std::set<std::string>(std::begin(expected), std::end(expected)), List("s"));
  for (int k = 0; k < 4; ++k) EXPECT_EQ("version " + std::to_string(k), ReadFile("s/" + expected[k]));
}

TEST_F(ConflictRenameTest, WhiteSpaceEdgeNames) {
  const std::string sfx = "_PC1_" + kTime + "_WhiteSpaceConflict";
  // Nothing left after trimming: the conflict name is the suffix alone.
  WriteFile("s/   ", "blanks");
  // "   " trims to nothing, so the new name is the suffix alone, which begins with "_PC1_".
  ASSERT_EQ(0, WhiteSpaceConflictRename(Path("s/   ").c_str(), "   ", "PC1"));
  EXPECT_EQ("blanks", ReadFile("s/" + sfx));

  // A folder whose trimmed name is an empty folder: not merged into it.
  MakeDir("s/docs");
  // "s/docs" exists as an empty folder, so " docs" does not take the trimmed name. It gets the
  // conflict name instead, with "a/b" turned into "a_b".
  MakeDir("s/ docs");
  WriteFile("s/ docs/inside", "payload");
  ASSERT_EQ(0, WhiteSpaceConflictRename(Path("s/ docs").c_str(), " docs", "a/b"));
  EXPECT_TRUE(List("s/docs").empty());
  EXPECT_EQ("payload", ReadFile("s/docs_a_b_" + kTime + "_WhiteSpaceConflict/inside"));
}

// A path without "/" is a name in the current folder; its trimmed sibling is
// there too (not "<name>/<trimmed>", a path below the file itself).
TEST_F(ConflictRenameTest, WhiteSpaceBareNameStaysInTheCurrentFolder) {
  WriteFile("s/ b", "mine");
  ASSERT_EQ(0, chdir(Path("s").c_str()));  // the fixture puts the working folder back
  // The name is passed bare, with no folder part, both as the path and as the name to trim, and
  // the call still returns 0.
  EXPECT_EQ(0, WhiteSpaceConflictRename(" b", " b", "PC1"));
  EXPECT_EQ("mine", ReadFile("s/b"));
}

TEST_F(ConflictRenameTest, WhiteSpaceAllTakenMovesNothing) {
  // The candidates are the trimmed a.txt, the plain conflict name, and _0 to _99, 102 in all; with
  // the source that makes 103 entries.
  const std::string stem = "s/a_PC1_" + kTime + "_WhiteSpaceConflict";
  WriteFile("s/a.txt", "trimmed");
  WriteFile(stem + ".txt", "plain");
  for (int n = 0; n <= 99; ++n) WriteFile(stem + "_" + std::to_string(n) + ".txt", std::to_string(n));
  WriteFile("s/a.txt ", "mine");

  EXPECT_EQ(-1, WhiteSpaceConflictRename(Path("s/a.txt ").c_str(), "a.txt ", "PC1"));

  EXPECT_EQ(103u, List("s").size());
  EXPECT_EQ("mine", ReadFile("s/a.txt "));
  EXPECT_EQ("trimmed", ReadFile("s/a.txt"));
  EXPECT_EQ("plain", ReadFile(stem + ".txt"));
  for (int n = 0; n <= 99; ++n) {
    EXPECT_EQ(std::to_string(n), ReadFile(stem + "_" + std::to_string(n) + ".txt"));
  }
  EXPECT_NE(std::string::npos,
            Log().find("[ERROR] conflict-rename("))
      << Log();
  // This failure line writes "err=[-1]" without the spaces that ConflictRename's line has.
  EXPECT_NE(std::string::npos,
            Log().find("): WhiteSpaceConflictRename failed. From:[" + Path("s/a.txt ") + "] To:[" +
                       Path(stem + "_99.txt") + "] err=[-1]\n"))
      << Log();
}

}  // namespace

namespace {

// The caller's steps around each candidate: every attempt ends with exactly
// one of moved and not_moved before the next begins, may_move is asked
// inside an attempt, and nothing is held once the call returns. A caller's
// lock taken in `attempt` is thus held for one rename, never across the
// candidates that were taken.
TEST_F(ConflictRenameTest, EachAttemptIsBracketedByTheCallersSteps) {
  const std::string stem = "s/report_PC1_" + kTime + "_Conflict";
  const struct {
    const char* name;
    int taken;  // candidates taken before the call, in order
    bool may;   // may_move's answer
    int result;
    int attempts;
  } cases[] = {
      {"first free", 0, true, 0, 1},
      {"third free", 2, true, 0, 3},
      {"declined", 0, false, kConflictRenameDeclined, 1},
      {"all taken", 100, true, -1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken candidates are made in the order they are tried: n == 0 is the plain conflict name,
    // then _1, _2 and so on.
    for (int n = 0; n < c.taken; ++n) {
      WriteFile(n == 0 ? stem + ".txt" : stem + "_" + std::to_string(n) + ".txt", "taken");
    }
    WriteFile("s/report.txt", "mine");
    // held plays the part of the caller's lock: attempt takes it, moved or not_moved gives it
    // back, and each callback checks it is in the right state.
    bool held = false;
    int attempts = 0;
    int moved = 0;
    int not_moved = 0;
    ConflictRenameSteps steps;
    steps.attempt = [&] {
      EXPECT_FALSE(held);
      held = true;
      ++attempts;
    };
    steps.may_move = [&] {
      EXPECT_TRUE(held);
      // Answering false at the first attempt makes the call give up with kConflictRenameDeclined
      // without moving the file.
      return c.may;
    };
    steps.moved = [&](const ustring&) {
      EXPECT_TRUE(held);
      held = false;
      ++moved;
    };
    steps.not_moved = [&] {
      EXPECT_TRUE(held);
      held = false;
      ++not_moved;
    };
    // Worked case "third free": two candidates are taken, so attempts one and two end in not_moved
    // and the third in moved. That gives attempts 3, moved 1, not_moved 2.
    EXPECT_EQ(c.result, ConflictRename(Path("s/report.txt").c_str(), "PC1", "Conflict", steps));
    EXPECT_FALSE(held);
    EXPECT_EQ(c.attempts, attempts);
    EXPECT_EQ(c.result == 0 ? 1 : 0, moved);
    // Every attempt that did not move ends in not_moved, so a declined call has one and the
    // all-taken call has 100.
    EXPECT_EQ(c.attempts - moved, not_moved);
    EXPECT_EQ(c.result == 0, !Exists("s/report.txt"));
    // Emptying the folder, report.txt included, gives the next case a clean start.
    for (const std::string& name : List("s")) ASSERT_EQ(0, unlink(Path("s/" + name).c_str()));
  }
}

}  // namespace
