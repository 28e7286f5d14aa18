// What two writers of one synced tree made and took away, in the order they
// did it, and what follows for the converged tree: every version made last
// is there (live or as a conflict copy), no remove is undone unless a
// change of the other writer at or below its path explains it, and nothing
// stands that neither writer made.
//
// The writers are the user's folder ('L') and another client at the server
// ('S'). Every file content is made once (a unique header), so a content
// names the change that made it. A change records what it put (path ->
// content) and what it took away: the roots it removed, and the objects of
// its side at or below them just before ("seen"). A writer cannot see what
// the daemon has not carried across yet: what it did not see it did not
// take away, and the daemon must keep that.
#ifndef TESTS_E2E_TWO_WRITERS_ORACLE_H_
#define TESTS_E2E_TWO_WRITERS_ORACLE_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {

// A side's objects: path -> a file's SHA-256, or kFolder.
using SideTree = std::map<std::string, std::string>;
inline const std::string kFolder = "/";

inline bool AtOrBelow(const std::string& path, const std::string& root) {
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

inline bool Related(const std::string& a, const std::string& b) { return AtOrBelow(a, b) || AtOrBelow(b, a); }

struct WriterChange {
  uint64_t seq = 0;
  char writer = '?';
  std::string what;  // "rename /d0 -> /d1"
  SideTree made;
  std::vector<std::string> removed;
  SideTree seen;
  // For a change at the server: the first version it took. Its "seen" is
  // read from the store's history at the end: exactly what it replaced.
  uint64_t first_version = 0;
  // A local change the daemon may meet as one made while it was stopped
  // (made while it was away, or not carried out when it went): the start's
  // rescan may bring back what it removed.
  bool may_return = false;

  bool Touches(const std::string& root) const {
    for (const auto& [path, v] : made) {
      if (AtOrBelow(path, root)) return true;
    }
    for (const std::string& r : removed) {
      if (AtOrBelow(r, root)) return true;
    }
    return false;
  }
};

// A conflict copy's name with its conflict part taken out ("f1.txt" for
// "f1_host_Dec-14-1130-2026_Conflict.txt"), repeatedly; `name` when it is
// none.
inline std::string ConflictBase(std::string name, const std::string& computer) {
  for (bool again = true; again;) {
    again = false;
    const std::string mark = "_" + computer + "_";
    for (size_t at = name.rfind(mark); at != std::string::npos && !again;
         at = at == 0 ? std::string::npos : name.rfind(mark, at - 1)) {
      const size_t dot = name.rfind('.');
      for (const std::string& ext : {std::string(), dot > at && dot != std::string::npos ? name.substr(dot) : ""}) {
        const std::string base = name.substr(0, at) + ext;
        for (const char* kind : {"Conflict", "TailCharacterConflict"}) {
          if (!again && IsConflictName(name, base, computer, kind)) {
            name = base;
            again = true;
          }
        }
      }
    }
  }
  return name;
}

// Each component with its conflict part taken out.
inline std::string ConflictFreePath(const std::string& path, const std::string& computer) {
  std::string out;
  size_t at = 1;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    out += "/" + ConflictBase(path.substr(at, end - at), computer);
    at = end + 1;
  }
  return out;
}

class TwoWritersOracle {
 public:
  // Held by a writer across its look at its side, its change and Record,
  // so that changes are ordered as they happened.
  std::mutex& mu() { return mu_; }

  // Records a change (the caller holds mu()); its sequence number.
  uint64_t Record(WriterChange c) {
    c.seq = ++seq_;
    if (c.writer == 'L' && away_) c.may_return = true;
    changes_.push_back(std::move(c));
    return seq_;
  }

  // The daemon goes away (killed, stopped, its session removed), with
  // `server` the server's objects then: each local change whose seen objects
  // the server still holds may come back, and so may every local change
  // until Back. The caller holds mu().
  void Away(const SideTree& server) {
    for (WriterChange& c : changes_) {
      if (c.writer != 'L' || c.may_return) continue;
      for (const auto& [path, v] : c.seen) {
        auto it = server.find(path);
        if (it != server.end() && it->second == v) c.may_return = true;
      }
    }
    away_ = true;
  }
  // The daemon watches the folder again. The caller holds mu().
  void Back() { away_ = false; }

  // Fills the seen objects of the server's changes from every state the
  // store keeps (path, version, SHA-256 or kFolder, removed).
  struct StoreState {
    std::string path;
    uint64_t version;
    std::string value;
    bool removed;
  };
  void ReadServerSeen(const std::vector<StoreState>& states) {
    for (WriterChange& c : changes_) {
      if (c.writer != 'S' || c.first_version == 0) continue;
      std::map<std::string, const StoreState*> before;
      for (const StoreState& s : states) {
        if (s.version < c.first_version) before[s.path] = &s;  // sorted by version within a path
      }
      for (const auto& [path, s] : before) {
        if (s->removed) continue;
        for (const std::string& root : c.removed) {
          if (AtOrBelow(path, root)) c.seen[path] = s->value;
        }
      }
    }
  }

  // The failures the converged tree `end` shows, one line each.
  std::vector<std::string> Check(const SideTree& end, const std::string& computer) const {
    std::vector<std::string> out;
    std::set<std::string> made_paths;
    std::set<std::string> contents;
    for (const WriterChange& c : changes_) {
      for (const auto& [path, v] : c.made) {
        // A writer may make a path below a conflict copy the daemon made.
        const std::string base = ConflictFreePath(path, computer);
        for (std::string p = base; !p.empty(); p = p.substr(0, p.rfind('/'))) made_paths.insert(p);
        if (v != kFolder) contents.insert(v);
      }
    }
    std::set<std::string> end_contents;
    for (const auto& [path, v] : end) {
      if (v != kFolder) end_contents.insert(v);
      if (made_paths.count(ConflictFreePath(path, computer)) == 0) {
        out.push_back("nobody made the path " + path);
      }
      if (v != kFolder && contents.count(v) == 0) out.push_back("nobody made the content of " + path);
    }

    // Replayed in order: the objects each writer made that no later change
    // took away knowingly.
    struct Current {
      std::string value;
      char writer;
      uint64_t seq;
    };
    std::map<std::string, Current> model;
    for (const WriterChange& c : changes_) {
      if (!c.removed.empty() && !c.may_return) CheckRemove(c, model, end, &out);
      for (const auto& [path, v] : c.seen) {
        for (auto it = model.begin(); it != model.end();) {
          const bool gone = v == kFolder ? it->first == path && it->second.value == kFolder : it->second.value == v;
          it = gone ? model.erase(it) : std::next(it);
        }
      }
      for (const auto& [path, v] : c.made) model[path] = Current{v, c.writer, c.seq};
    }
    for (const auto& [path, cur] : model) {
      if (cur.value == kFolder || end_contents.count(cur.value) != 0) continue;
      out.push_back("lost: " + path + " as made last by change " + std::to_string(cur.seq) + " (" +
                    Of(cur.seq).what + ")");
    }
    return out;
  }

  // Every change, one line each.
  std::string Log() const {
    std::ostringstream out;
    for (const WriterChange& c : changes_) {
      out << c.seq << " " << c.writer << (c.may_return ? "*" : " ") << " " << c.what;
      if (c.first_version != 0) out << " @v" << c.first_version;
      out << "\n";
    }
    return out.str();
  }

  size_t size() const { return changes_.size(); }

 private:
  const WriterChange& Of(uint64_t seq) const { return changes_[seq - 1]; }

  template <typename Model>
  void CheckRemove(const WriterChange& c, const Model& model, const SideTree& end, std::vector<std::string>* out) const {
    const char other = c.writer == 'L' ? 'S' : 'L';
    auto later = [&](const std::function<bool(const WriterChange&)>& pred) {
      for (size_t i = c.seq; i < changes_.size(); ++i) {
        if (pred(changes_[i])) return true;
      }
      return false;
    };
    for (const std::string& root : c.removed) {
      // The other writer changed something here after, or had made here
      // what this writer had not seen yet.
      bool explained = later([&](const WriterChange& d) { return d.writer == other && d.Touches(root); });
      for (const auto& [path, cur] : model) {
        if (explained) break;
        if (cur.writer != other || !AtOrBelow(path, root)) continue;
        auto seen = c.seen.find(path);
        explained = seen == c.seen.end() || seen->second != cur.value;
      }
      if (explained) continue;
      std::set<std::string> back;
      for (const auto& [path, v] : end) {
        if (!AtOrBelow(path, root)) continue;
        auto seen = c.seen.find(path);
        if (seen == c.seen.end() || seen->second != v) continue;
        // Made there again by anyone (a rename back; a folder holding
        // something new).
        const bool again = later([&](const WriterChange& d) {
          for (const auto& [p, w] : d.made) {
            if (v == kFolder ? AtOrBelow(p, path) : (p == path && w == v)) return true;
          }
          return false;
        });
        if (!again) back.insert(path);
      }
      for (const std::string& path : back) {
        if (end.at(path) == kFolder) {
          // A folder back only to hold something that is not itself back.
          bool holds_other = false;
          for (const auto& [p, v] : end) holds_other = holds_other || (p != path && AtOrBelow(p, path) && !back.count(p));
          if (holds_other) continue;
        }
        out->push_back("undone: change " + std::to_string(c.seq) + " (" + std::string(1, c.writer) + " " + c.what +
                       ") removed " + path + ", which is back");
      }
    }
  }

  std::mutex mu_;
  std::vector<WriterChange> changes_;
  uint64_t seq_ = 0;
  bool away_ = false;
};

}  // namespace e2e

#endif  // TESTS_E2E_TWO_WRITERS_ORACLE_H_
