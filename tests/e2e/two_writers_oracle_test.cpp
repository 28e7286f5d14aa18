// TwoWritersOracle on small histories: what it calls lost, undone or made
// by nobody, and what it lets through as explained.
#include "two_writers_oracle.h"

namespace e2e {
namespace {

WriterChange Made(char writer, const std::string& what, SideTree made, std::vector<std::string> removed = {},
                  SideTree seen = {}) {
  WriterChange c;
  c.writer = writer;
  c.what = what;
  c.made = std::move(made);
  c.removed = std::move(removed);
  c.seen = std::move(seen);
  return c;
}

struct Case {
  const char* name;
  std::vector<WriterChange> changes;
  bool away_at_end = false;  // the daemon went at the end, the server still holding what the last change removed
  SideTree end;
  std::vector<std::string> failures;  // the beginnings of the expected failures
};

TEST(TwoWritersOracle, CallsWhatTheEndShows) {
  const std::string d = kFolder;
  const std::vector<Case> cases = {
      {"a file made last and gone", {Made('L', "write /f", {{"/f", "C"}})}, false, {}, {"lost: /f"}},
      {"a file removed by the other writer who had it",
       {Made('L', "write /f", {{"/f", "C"}}), Made('S', "delete /f", {}, {"/f"}, {{"/f", "C"}})},
       false,
       {},
       {}},
      {"a folder's remove undone",
       {Made('S', "write /d/a", {{"/d/a", "A"}}), Made('S', "delete /d", {}, {"/d"}, {{"/d", d}, {"/d/a", "A"}})},
       false,
       {{"/d", d}, {"/d/a", "A"}},
       {"undone: change 2", "undone: change 2"}},
      {"a folder's remove with a later change of the other writer below it",
       {Made('S', "write /d/a", {{"/d/a", "A"}}), Made('S', "delete /d", {}, {"/d"}, {{"/d", d}, {"/d/a", "A"}}),
        Made('L', "write /d/b", {{"/d/b", "B"}})},
       false,
       {{"/d", d}, {"/d/a", "A"}, {"/d/b", "B"}},
       {}},
      {"the user's remove beside a change of the other client not yet met",
       {Made('L', "write /d/a", {{"/d/a", "A"}}), Made('S', "write /d/x", {{"/d/x", "X"}}),
        Made('L', "delete /d", {}, {"/d"}, {{"/d", d}, {"/d/a", "A"}})},
       false,
       {{"/d", d}, {"/d/x", "X"}},
       {}},
      {"a folder made again by the same writer",
       {Made('L', "write /d/a", {{"/d/a", "A"}}), Made('L', "delete /d", {}, {"/d"}, {{"/d", d}, {"/d/a", "A"}}),
        Made('L', "write /d/b", {{"/d/b", "B"}})},
       false,
       {{"/d", d}, {"/d/b", "B"}},
       {}},
      {"a remove the daemon may meet as made while it was stopped",
       {Made('L', "write /d/a", {{"/d", d}, {"/d/a", "A"}}),
        Made('L', "delete /d", {}, {"/d"}, {{"/d", d}, {"/d/a", "A"}})},
       true,
       {{"/d", d}, {"/d/a", "A"}},
       {}},
      {"a remove the daemon had carried out before it went",
       {Made('L', "write /d/a", {{"/d", d}, {"/d/a", "A"}}),
        Made('L', "delete /d", {}, {"/d"}, {{"/d", d}, {"/d/a", "A"}})},
       false,
       {{"/d", d}, {"/d/a", "A"}},
       {"undone: change 2", "undone: change 2"}},
      {"a path and a content nobody made", {}, false, {{"/z", "Z"}}, {"nobody made the path /z", "nobody made the content"}},
      {"a version kept as a conflict copy",
       {Made('L', "write /f.txt", {{"/f.txt", "C"}}), Made('S', "write /f.txt", {{"/f.txt", "D"}})},
       false,
       {{"/f.txt", "C"}, {"/f_e2e-host_Dec-14-1130-2026_Conflict.txt", "D"}},
       {}},
      {"a folder moved aside as a conflict copy, and a path a writer made below it",
       {Made('L', "write /f.txt/a", {{"/f.txt", d}, {"/f.txt/a", "A"}}), Made('S', "write /f.txt", {{"/f.txt", "B"}}),
        Made('L', "write /f_e2e-host_Dec-14-1130-2026_Conflict.txt/b", {{"/f_e2e-host_Dec-14-1130-2026_Conflict.txt/b", "C"}})},
       false,
       {{"/f.txt", "B"},
        {"/f_e2e-host_Dec-14-1130-2026_Conflict.txt", d},
        {"/f_e2e-host_Dec-14-1130-2026_Conflict.txt/a", "A"},
        {"/f_e2e-host_Dec-14-1130-2026_Conflict.txt/b", "C"}},
       {}},
      {"a rename undone",
       {Made('L', "write /d/a", {{"/d", d}, {"/d/a", "A"}}),
        Made('L', "rename /d -> /e", {{"/e", d}, {"/e/a", "A"}}, {"/d"}, {{"/d", d}, {"/d/a", "A"}})},
       false,
       {{"/d", d}, {"/d/a", "A"}, {"/e", d}, {"/e/a", "A"}},
       {"undone: change 2", "undone: change 2"}},
      {"a rename kept", {Made('L', "write /d/a", {{"/d", d}, {"/d/a", "A"}}),
        Made('L', "rename /d -> /e", {{"/e", d}, {"/e/a", "A"}}, {"/d"}, {{"/d", d}, {"/d/a", "A"}})},
       false,
       {{"/e", d}, {"/e/a", "A"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoWritersOracle oracle;
    for (const WriterChange& change : c.changes) oracle.Record(change);
    if (c.away_at_end) {
      oracle.Away(c.changes.back().seen);
      oracle.Back();
    }
    const std::vector<std::string> got = oracle.Check(c.end, "e2e-host");
    ASSERT_EQ(c.failures.size(), got.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(0u, got[i].rfind(c.failures[i], 0)) << got[i];
  }
}

}  // namespace
}  // namespace e2e
