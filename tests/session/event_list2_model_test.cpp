// Randomized model-based test of the pending-event tree: simulated tasks
// pop, finish and give back events while producers push, and after every
// step the tree is checked against what the tasks hold and against a
// recount of its own nodes. Fixed seeds, plus one from EVENT_TREE_SEED
// (or the clock when unset); a failure prints the seed and the last
// operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "event_list2_fixture.h"

namespace event_list2_test {
namespace {

using Node = EventList2Inspector::Node;

// "/" + the components joined by "/"; runs of "/" count as one.
std::string Norm(const std::string& path) {
  // Each run of slashes is skipped, and every component that follows gets one leading "/". For
  // example, "//x///y" becomes "/x" and then "/x/y". An empty or all-slash input leaves out empty,
  // which becomes "/".
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    out += '/';
    out.append(path, i, end - i);
    i = end;
  }
  return out.empty() ? "/" : out;
}

// About 200 paths: the root, every path of depth 1-3 over four names (one
// with a "\\"), some of depth 4, and one path over 4,096 bytes.
std::vector<std::string> MakePaths() {
  const std::vector<std::string> names = {"a", "b", "c\\d", "e"};
  std::vector<std::string> paths = {"/"};
  std::vector<std::string> level = {""};
  // Each depth is built from the one before it. This gives 4, 16 and 64 paths, so 85 with the
  // root. When the loop ends, level holds the 64 depth-3 paths.
  for (int depth = 1; depth <= 3; ++depth) {
    std::vector<std::string> next;
    for (const std::string& p : level) {
      for (const std::string& n : names) next.push_back(p + "/" + n);
    }
    paths.insert(paths.end(), next.begin(), next.end());
    level = next;
  }
  // A fixed seed of 7 makes the depth-4 paths the same for every model seed. The 110 picks may
  // repeat a path, and repeats only make that path more likely to be chosen.
  std::mt19937 pick(7);
  for (int i = 0; i < 110; ++i) paths.push_back(level[pick() % level.size()] + "/" + names[pick() % 4]);
  const std::string long_name(4200, 'L');
  paths.push_back("/" + long_name);
  paths.push_back("/a/" + long_name + "/x");
  return paths;
}

// Drives one tree with random pushes, pops, dones and redos. The four simulated tasks are mirrored
// in tasks_. After every step, Check compares the tree's nodes with the tasks and with counts
// rebuilt from those nodes.
class Model {
 public:
  Model(EventList2& tree, uint64_t seed) : tree_(tree), rng_(seed), paths_(MakePaths()) {}

  // Runs `steps` random operations, then drains; "" or the first problem.
  std::string Run(int steps) {
    // Check runs only when the step itself found nothing wrong. The step index is reported so a
    // failure can be traced through LastOperations.
    for (int i = 0; i < steps; ++i) {
      std::string problem = Step();
      if (problem.empty()) problem = Check();
      if (!problem.empty()) return "step " + std::to_string(i) + ": " + problem;
    }
    std::string problem = Drain();
    if (!problem.empty()) return "drain: " + problem;
    return "";
  }

  std::string LastOperations() const {
    std::string out;
    for (const std::string& op : ops_) out += "  " + op + "\n";
    return out;
  }

 private:
  // busy means the task holds ev from a Pop and has not yet finished or redone it. Check requires
  // the keys of the busy slots to equal the set of PROCESSING and RETRY nodes.
  struct TaskSlot {
    bool busy = false;
    Event ev;
  };

  // n must not be 0. Every caller passes a constant or a vector that is never empty.
  uint64_t Rand(uint64_t n) { return rng_() % n; }

  void Note(const std::string& op) {
    ops_.push_back(op);
    // Only the last 40 operations are kept for the failure report.
    if (ops_.size() > 40) ops_.pop_front();
  }

  // Cut to 160 characters, so that the paths over 4,096 bytes do not flood the report.
  static std::string Short(const Event& e) {
    std::string s = e.toString().c_str_utf8();
    return s.size() > 160 ? s.substr(0, 160) + "..." : s;
  }

  // A node is identified by its normalized path and its kind. The root always counts as a folder,
  // as Push always gives "/" the folder bit.
  static std::pair<std::string, bool> Key(const Event& e) {
    std::string p = Norm(e.m_path.c_str_utf8());
    return {p, p == "/" || e.isDir()};
  }

  std::string Step() {
    uint64_t r = Rand(100);
    // 45 in 100 steps push. The others pick one of the four tasks: an idle task pops, and a busy
    // one finishes, with 1 in 10 of those giving the event back by Redo.
    if (r < 45) return Push();
    size_t t = Rand(tasks_.size());
    if (!tasks_[t].busy) return PopInto(t);
    return Finish(t, Rand(10) == 0);
  }

  std::string Push() {
    const std::string& base = paths_[Rand(paths_.size())];
    Event e;
    e.m_type = static_cast<Event::Type>(1 + Rand(4));
    bool dir = base == "/" || Rand(2) == 0;
    bool server = Rand(2) == 0;
    e.m_mode = (dir ? kDir : 0u) | (server ? kServer : 0u);
    // One server event in 20 carries MAX_SYNC_ID. Only those can be expected to be dropped.
    if (server) e.m_sync_id = Rand(20) == 0 ? MAX_SYNC_ID : 1 + Rand(200);
    // Another spelling of the same node now and then.
    e.m_path = (base != "/" && Rand(10) == 0) ? ("/" + base).c_str() : base.c_str();
    // The serial gives each pushed event its own hash and size, so a merged event can be told
    // apart from the one it replaced.
    e.m_data_hash = std::to_string(++serial_).c_str();
    e.m_data_size = serial_;
    Note("push " + Short(e));
    // This must be worked out before Push, because Push changes the nodes that
    // LocalRemoveAtOrAbove reads.
    const bool dropped = server && e.m_sync_id == MAX_SYNC_ID && e.m_type != Event::EV_REMOVE &&
                         LocalRemoveAtOrAbove(Key(e));
    Event old;
    const int rc = tree_.Push(e, old);
    // Push returns 1 when it drops the event and 0 when it takes it. Any other code fails the run.
    if (rc == 1 && !dropped) return "push dropped without a local remove at or above: " + Short(e);
    if (rc == 0 && dropped) return "made-up download taken below a local remove: " + Short(e);
    if (rc != 0 && rc != 1) return "push refused: " + Short(e);
    return "";
  }

  // Whether a local remove that waits or is held lies at the node `key` or
  // at a folder above it (the root left out).
  bool LocalRemoveAtOrAbove(const std::pair<std::string, bool>& key) {
    // The root is left out on both sides: a key of "/" never matches, and a root node is skipped.
    if (key.first == "/") return false;
    for (const Node& n : EventList2Inspector::Nodes(tree_)) {
      if (n.path == "/" || n.status == EventList2::DONE || !EventList2::IsLocalEvent(n.attr) ||
          n.attr.type != Event::EV_REMOVE) {
        continue;
      }
      // The "/" appended to n.path stops "/a" from matching "/ab". rfind at position 0 is a
      // starts-with test. A folder matches every node below it, but the node itself must be of the
      // same kind.
      if ((n.path == key.first && n.is_dir == key.second) || (n.is_dir && key.first.rfind(n.path + "/", 0) == 0)) {
        return true;
      }
    }
    return false;
  }

  std::string PopInto(size_t t) {
    Event e;
    // A nonzero Pop means nothing can be handed out now. That is not a failure, and the task stays
    // idle.
    if (tree_.Pop(e) != 0) {
      Note("task " + std::to_string(t) + " pop: none");
      return "";
    }
    Note("task " + std::to_string(t) + " pop " + Short(e));
    // Slot t is idle at this point, so it never compares with itself.
    for (const TaskSlot& other : tasks_) {
      if (other.busy && Key(other.ev) == Key(e)) return "handed out twice: " + Short(e);
    }
    tasks_[t].busy = true;
    tasks_[t].ev = e;
    return "";
  }

  std::string Finish(size_t t, bool redo) {
    TaskSlot& slot = tasks_[t];
    const std::string who = "task " + std::to_string(t);
    if (redo) {
      Note(who + " redo " + Short(slot.ev));
      // After a Redo the task holds nothing. Check then expects that node to be WAITING again, no
      // longer held.
      if (tree_.Redo(slot.ev.m_path, slot.ev.isDir()) != 0) return "redo refused: " + Short(slot.ev);
      slot.busy = false;
      return "";
    }
    // DoneEvent returns a nonzero code when a newer event was merged into the node while the task
    // held it. The node is then RETRY and stays held.
    int rc = tree_.DoneEvent(slot.ev);
    Note(who + " done " + Short(slot.ev) + " -> " + std::to_string(rc));
    if (rc == 0) {
      slot.busy = false;
      return "";
    }
    // A newer event was merged in meanwhile: it is this task's to carry out.
    Event next;
    if (tree_.Pop(slot.ev.m_path, slot.ev.isDir(), next) != 0) {
      return "done refused and nothing to take by path: " + Short(slot.ev);
    }
    Note(who + " pop by path " + Short(next));
    // Pop by path must hand back the same node the task finished. It must not return the node of
    // the same name but the other kind.
    if (Key(next) != Key(slot.ev)) return "pop by path gave another node: " + Short(next);
    slot.ev = next;
    return "";
  }

  std::string Drain() {
    for (size_t t = 0; t < tasks_.size(); ++t) {
      // Busy tasks are finished first. The guard allows at most 11 Finish calls per task, so a
      // node that stays RETRY for ever ends the run instead of looping.
      for (int guard = 0; tasks_[t].busy; ++guard) {
        if (guard > 10) return "task does not finish";
        std::string problem = Finish(t, false);
        if (problem.empty()) problem = Check();
        if (!problem.empty()) return problem;
      }
    }
    // Task 0 alone then pops and finishes until Pop finds nothing. PopInto leaves the task idle
    // when nothing is left to take.
    for (;;) {
      std::string problem = PopInto(0);
      if (problem.empty()) problem = Check();
      if (!problem.empty()) return problem;
      if (!tasks_[0].busy) break;
      for (int guard = 0; tasks_[0].busy; ++guard) {
        if (guard > 10) return "task does not finish";
        problem = Finish(0, false);
        if (problem.empty()) problem = Check();
        if (!problem.empty()) return problem;
      }
    }
    // A drained tree must be a bare DONE root with zero counts and zero in-progress counters.
    std::vector<Node> nodes = EventList2Inspector::Nodes(tree_);
    if (nodes.size() != 1 || nodes[0].status != EventList2::DONE) {
      return "not a bare DONE root after draining (" + std::to_string(nodes.size()) + " nodes)";
    }
    if (!tree_.IsEmpty() || tree_.GetLocalEventCount() != 0 || tree_.GetServerEventCount() != 0) {
      return "counts not 0 after draining";
    }
    if (nodes[0].ref_local != 0 || nodes[0].ref_server != 0) return "root in-progress counters not 0";
    return "";
  }

  // The invariants of the tree, against its own nodes and the tasks.
  std::string Check() {
    const std::vector<Node> nodes = EventList2Inspector::Nodes(tree_);
    if (!EventList2Inspector::IndexesConsistent(tree_)) return "name index out of step with its list";

    int local = 0, server = 0;
    std::map<std::string, std::pair<int, int>> refs;  // folder -> (server, local) in progress
    std::map<std::string, std::string> parent_of;
    std::set<std::pair<std::string, bool>> held_nodes;
    for (const Node& n : nodes) {
      // The parents of folders are gathered first, so that each PROCESSING node below can walk up
      // through its folders.
      if (n.is_dir) parent_of[n.path] = n.parent;
    }
    for (const Node& n : nodes) {
      const std::string where = n.path + (n.is_dir ? " (folder)" : " (file)");
      // A node has an event exactly when it is not DONE.
      const bool has_event = n.status != EventList2::DONE;
      if (has_event != EventList2::IsValid(n.attr)) return where + ": event and status disagree";
      if (!n.is_dir && n.status == EventList2::DONE) return where + ": DONE file";
      if (n.is_dir && n.path != "/" && n.status == EventList2::DONE && !n.has_children) {
        return where + ": DONE folder with nothing below";
      }
      if (!has_event) continue;
      // The event may use another spelling of the path, so it is normalized before it is compared
      // with the node.
      if (Norm(n.attr.path.c_str_utf8()) != n.path) return where + ": holds the event of " + n.attr.path.c_str_utf8();
      if (n.path != "/" && EventList2::IsDir(n.attr) != n.is_dir) return where + ": event of the other kind";
      (EventList2::IsServerEvent(n.attr) ? server : local)++;
      if (n.status == EventList2::PROCESSING || n.status == EventList2::RETRY) {
        held_nodes.insert({n.path, n.is_dir});
      }
      if (n.status == EventList2::PROCESSING) {
        const bool srv = EventList2::IsServerEvent(n.attr);
        // A PROCESSING node adds 1 to the counter of its origin in every folder above it. A root
        // event counts at the root itself. For example, a local file /a/b/c adds to "/a/b", "/a"
        // and "/". The walk stops at an empty parent, which operator[] also returns for a path not
        // in the map. RETRY nodes are not counted.
        std::string p = n.path == "/" ? "/" : n.parent;
        while (!p.empty()) {
          (srv ? refs[p].first : refs[p].second)++;
          p = parent_of[p];
        }
      }
    }
    if (local != tree_.GetLocalEventCount() || server != tree_.GetServerEventCount()) {
      std::ostringstream s;
      s << "counts " << tree_.GetLocalEventCount() << "/" << tree_.GetServerEventCount()
        << " but nodes " << local << "/" << server;
      return s.str();
    }
    for (const Node& n : nodes) {
      if (!n.is_dir) continue;
      // A folder with nothing in progress below it finds (0, 0) here.
      auto expected = refs[n.path];
      if (n.ref_server != expected.first || n.ref_local != expected.second) {
        std::ostringstream s;
        s << n.path << ": in-progress counters " << n.ref_server << "/" << n.ref_local << ", expected "
          << expected.first << "/" << expected.second;
        return s.str();
      }
    }
    std::set<std::pair<std::string, bool>> held_by_tasks;
    for (const TaskSlot& t : tasks_) {
      if (t.busy) held_by_tasks.insert(Key(t.ev));
    }
    // The sets are compared both ways. Every held event must have a held node, and every held node
    // must be held by some task.
    if (held_by_tasks != held_nodes) return "held events differ from PROCESSING/RETRY nodes";
    return "";
  }

  EventList2& tree_;
  std::mt19937_64 rng_;
  std::vector<std::string> paths_;
  std::vector<TaskSlot> tasks_ = std::vector<TaskSlot>(4);
  std::deque<std::string> ops_;
  uint64_t serial_ = 0;
};

void RunModel(EventList2& tree, uint64_t seed, int steps) {
  Model model(tree, seed);
  std::string problem = model.Run(steps);
  if (!problem.empty()) {
    // FAIL ends only this helper. The seed and the recent operations let the run be repeated.
    FAIL() << "seed " << seed << ", " << problem << "\nlast operations:\n" << model.LastOperations();
  }
}

// The test parameter is the model seed.
class ModelTest : public TreeTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ModelTest, RandomOperationsKeepTheInvariants) { RunModel(list, GetParam(), 3000); }

INSTANTIATE_TEST_SUITE_P(FixedSeeds, ModelTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8));

TEST_F(TreeTest, ModelWithSeedFromTheEnvironment) {
  uint64_t seed;
  if (const char* env = std::getenv("EVENT_TREE_SEED")) {
    // strtoull reads the value in base 10 and gives 0 for text it cannot parse.
    seed = std::strtoull(env, nullptr, 10);
  } else {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // The seed is printed, so a failing run from the clock can be repeated by setting
  // EVENT_TREE_SEED.
  std::printf("EVENT_TREE_SEED=%llu\n", static_cast<unsigned long long>(seed));
  RunModel(list, seed, 3000);
}

}  // namespace
}  // namespace event_list2_test
