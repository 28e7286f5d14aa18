// Two writers of one synced tree making random changes, each recorded in a
// TwoWritersOracle: the user in the sync folder, and another client at the
// server through the stand-in's control side. Changes: writes, appends,
// renames, deletes of files and folders, type changes (a file becomes a
// folder, a folder a file), on a small set of names so that they meet.
//
// A local change takes away exactly what it took: a delete moves the object
// out of the folder first (as a move to the desktop's trash) and reads what
// went; a rename reads what arrived. A change at the server is one "apply"
// of the stand-in; what it replaced is read from the store's history.
//
// Threads: each writer runs on a thread of its own; both hold the oracle's
// lock across a look at their side, the change and its record.
#ifndef TESTS_E2E_TWO_WRITERS_H_
#define TESTS_E2E_TWO_WRITERS_H_

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "two_writers_oracle.h"

namespace e2e {

inline std::string ReadFile(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (ok != nullptr) *ok = static_cast<bool>(in);
  return s.str();
}

class TwoWriters {
 public:
  // `kinds`: the kinds of change made, a comma list of write, append,
  // rename, delete, type, and folders (the user renames and deletes
  // folders too; without it only files), or "all".
  TwoWriters(SyncBed& bed, TwoWritersOracle& oracle, std::string sync_root, std::string kinds = "all")
      : bed_(bed), oracle_(oracle), root_(std::move(sync_root)), kinds_("," + kinds + ",") {
    std::error_code ec;
    std::filesystem::create_directories(bed.root() + "/out", ec);
  }

  // The local side as the user sees it (the working folder left out).
  SideTree LocalSide() const {
    testsupport::TreeSnapshot::Options o;
    o.skip_working_folder = true;
    o.vanished_as_entry = true;
    return FromSnapshot(testsupport::TreeSnapshot::Take(root_, o));
  }

  // The server's live objects.
  SideTree ServerSide() {
    SideTree out;
    for (const ServerStandIn::Object& o : bed_.server().List("/")) {
      out[o.path] = o.is_dir ? kFolder : Sha(o.content_path);
    }
    return out;
  }

  // Every state the store keeps, for TwoWritersOracle::ReadServerSeen.
  std::vector<TwoWritersOracle::StoreState> StoreStates() {
    std::vector<TwoWritersOracle::StoreState> out;
    for (const ServerStandIn::Object& o : bed_.server().Versions()) {
      const bool file = !o.is_dir && !o.content_path.empty();
      out.push_back({o.path, o.version, o.removed || !file ? kFolder : Sha(o.content_path), o.removed});
    }
    return out;
  }

  // One random change of the user's folder; false when none was made.
  bool LocalChange(std::mt19937& gen) {
    std::lock_guard<std::mutex> lock(oracle_.mu());
    const SideTree side = LocalSide();
    WriterChange c;
    c.writer = 'L';
    const int kind = Pick(gen, 100);
    if (!Allowed(kind)) return false;
    std::string x = AnyOf(side, gen, kind < 35 ? 'n' : kind < 55 ? 'f' : 'a');
    if (kind < 35) {  // write
      x = PoolFile(gen);
      if (!Writable(side, x)) return false;
      const std::string bytes = Content('L', gen);
      c.what = "write " + x;
      if (!PlaceLocal(x, bytes, &c)) return Done(std::move(c));
      auto it = side.find(x);
      if (it != side.end()) {
        c.removed.push_back(x);
        c.seen[x] = it->second;
      }
      c.made[x] = testsupport::Sha256Hex(bytes);
    } else if (kind < 55) {  // append
      if (x.empty()) return false;
      bool ok = false;
      const std::string old = ReadFile(root_ + x, &ok);
      if (!ok) return false;
      const std::string bytes = old + Content('L', gen);
      c.what = "append " + x;
      c.removed.push_back(x);
      c.seen[x] = testsupport::Sha256Hex(old);
      if (!PlaceLocal(x, bytes, &c)) return false;
      c.made[x] = testsupport::Sha256Hex(bytes);
    } else if (kind < 70) {  // rename
      if (x.empty() || EmptiesFolder(side, x)) return false;
      const bool folder = side.at(x) == kFolder;
      if (folder && !AllowedName("folders")) return false;
      const std::string to = folder ? PoolFolder(gen) : PoolFile(gen);
      if (AtOrBelow(to, x) || side.count(to) != 0 || !Writable(side, to)) return false;
      c.what = "rename " + x + " -> " + to;
      if (!MakeParents(to, &c)) return Done(std::move(c));
      if (rename((root_ + x).c_str(), (root_ + to).c_str()) != 0) return Done(std::move(c));
      c.removed.push_back(x);
      SideTree arrived = Subtree(root_ + to);
      for (const auto& [rel, v] : arrived) {
        c.made[to + rel] = v;
        c.seen[x + rel] = v;
      }
    } else {  // delete, or a type change
      if (x.empty()) return false;
      const bool change_type = kind >= 88 && std::count(x.begin(), x.end(), '/') < 3;
      if (!change_type && EmptiesFolder(side, x)) return false;
      if (!change_type && side.at(x) == kFolder && !AllowedName("folders")) return false;
      c.what = std::string(change_type ? "type change " : "delete ") + x;
      const std::string out = bed_.root() + "/out/" + std::to_string(++moved_out_);
      if (rename((root_ + x).c_str(), out.c_str()) != 0) return false;
      c.removed.push_back(x);
      for (const auto& [rel, v] : Subtree(out)) c.seen[x + rel] = v;
      std::error_code ec;
      std::filesystem::remove_all(out, ec);
      if (change_type) {
        const bool was_folder = c.seen.at(x) == kFolder;
        const std::string file = was_folder ? x : x + "/f0.txt";
        if (!was_folder) {
          if (mkdir((root_ + x).c_str(), 0755) != 0) return Done(std::move(c));
          c.made[x] = kFolder;
        }
        const std::string bytes = Content('L', gen);
        if (PlaceLocal(file, bytes, &c)) c.made[file] = testsupport::Sha256Hex(bytes);
      }
    }
    return Done(std::move(c));
  }

  // One random change at the server; false when none was made.
  bool ServerChange(std::mt19937& gen) {
    std::lock_guard<std::mutex> lock(oracle_.mu());
    const SideTree side = ServerSide();
    WriterChange c;
    c.writer = 'S';
    json changes = json::array();
    auto put = [&](const std::string& path, const std::string& bytes) {
      bed_.Remember(bytes);
      changes.push_back(ServerStandIn::Change::Put(path, bytes).request);
      c.made[path] = testsupport::Sha256Hex(bytes);
    };
    const int kind = Pick(gen, 100);
    if (!Allowed(kind)) return false;
    std::string x = AnyOf(side, gen, kind < 35 ? 'n' : kind < 55 ? 'f' : 'a');
    if (kind < 35) {  // write
      x = PoolFile(gen);
      if (!Writable(side, x)) return false;
      c.what = "write " + x;
      c.removed.push_back(x);
      put(x, Content('S', gen));
    } else if (kind < 55) {  // append
      if (x.empty()) return false;
      const std::optional<ServerStandIn::Object> o = bed_.server().Get(x);
      if (!o.has_value() || o->is_dir) return false;
      c.what = "append " + x;
      c.removed.push_back(x);
      put(x, ReadFile(o->content_path) + Content('S', gen));
    } else if (kind < 70) {  // rename: the objects made at the new name, then the old removed
      if (x.empty()) return false;
      const bool folder = side.at(x) == kFolder;
      const std::string to = folder ? PoolFolder(gen) : PoolFile(gen);
      if (AtOrBelow(to, x) || side.count(to) != 0 || !Writable(side, to)) return false;
      c.what = "rename " + x + " -> " + to;
      for (const ServerStandIn::Object& o : bed_.server().List("/")) {
        if (!AtOrBelow(o.path, x)) continue;
        const std::string at = to + o.path.substr(x.size());
        if (o.is_dir) {
          changes.push_back(ServerStandIn::Change::Mkdir(at).request);
          c.made[at] = kFolder;
        } else {
          put(at, ReadFile(o.content_path));
        }
      }
      changes.push_back(ServerStandIn::Change::Remove(x).request);
      c.removed = {to, x};
    } else {  // delete, or a type change
      if (x.empty()) return false;
      const bool change_type = kind >= 88 && std::count(x.begin(), x.end(), '/') < 3;
      c.what = std::string(change_type ? "type change " : "delete ") + x;
      changes.push_back(ServerStandIn::Change::Remove(x).request);
      c.removed.push_back(x);
      if (change_type) put(side.at(x) == kFolder ? x : x + "/f0.txt", Content('S', gen));
    }
    // Refused (what it would replace changed meanwhile): nothing happened.
    const std::optional<json> reply = bed_.server().Call({{"op", "apply"}, {"changes", changes}});
    if (!reply.has_value() || !reply->value("ok", false)) return false;
    const json& versions = (*reply)["versions"];
    if (!versions.is_array() || versions.empty()) return false;
    c.first_version = versions[0].get<uint64_t>();
    return Done(std::move(c));
  }

 private:
  // Kinds by a roll of 0..99: write, append, rename, delete, type change.
  bool Allowed(int kind) const {
    return AllowedName(kind < 35 ? "write" : kind < 55 ? "append" : kind < 70 ? "rename" : kind < 88 ? "delete" : "type");
  }
  bool AllowedName(const std::string& name) const {
    return kinds_ == ",all," || kinds_.find("," + name + ",") != std::string::npos;
  }

  static int Pick(std::mt19937& gen, int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); }

  // Names meet often: three folders, two below each, four files in each.
  static std::string PoolFolder(std::mt19937& gen) {
    std::string out = "/d" + std::to_string(Pick(gen, 3));
    if (Pick(gen, 3) == 0) out += "/e" + std::to_string(Pick(gen, 2));
    return out;
  }
  static std::string PoolFile(std::mt19937& gen) {
    const int depth = Pick(gen, 4);
    std::string out = depth == 0 ? "" : PoolFolder(gen);
    return out + "/f" + std::to_string(Pick(gen, 4)) + ".txt";
  }

  // A random object of `side`: 'f' a file, 'a' anything; "" when none.
  static std::string AnyOf(const SideTree& side, std::mt19937& gen, char what) {
    std::vector<std::string> all;
    for (const auto& [path, v] : side) {
      if (what == 'a' || (what == 'f' && v != kFolder)) all.push_back(path);
    }
    return all.empty() ? "" : all[Pick(gen, static_cast<int>(all.size()))];
  }

  // Whether taking `path` away leaves its folder empty. The user never
  // empties a folder: a start's rescan keeps the records of a folder that
  // lists nothing out of its comparison (an unmounted drive looks like
  // that), so a folder emptied while the daemon was away, or before it
  // carried the remove out, would never be synced.
  static bool EmptiesFolder(const SideTree& side, const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (folder.empty()) return false;
    for (const auto& [p, v] : side) {
      if (p != path && p.size() > folder.size() + 1 && p.compare(0, folder.size() + 1, folder + "/") == 0 &&
          p.find('/', folder.size() + 1) == std::string::npos) {
        return false;
      }
    }
    return true;
  }

  // A file may be put at `path`: no folder there, no file above it.
  static bool Writable(const SideTree& side, const std::string& path) {
    auto it = side.find(path);
    if (it != side.end() && it->second == kFolder) return false;
    for (std::string p = path.substr(0, path.rfind('/')); !p.empty(); p = p.substr(0, p.rfind('/'))) {
      auto up = side.find(p);
      if (up != side.end() && up->second != kFolder) return false;
    }
    return true;
  }

  // A content no other change makes: who, a number, then random bytes
  // (mostly small, at times large enough to take a while).
  std::string Content(char writer, std::mt19937& gen) {
    const size_t size = Pick(gen, 10) == 0 ? 200000 + Pick(gen, 300000) : 50 + Pick(gen, 4000);
    std::string head = std::string(1, writer) + "#" + std::to_string(++contents_) + "\n";
    return head + RandomBytes(size, static_cast<uint32_t>(gen()));
  }

  // Makes the missing folders above `rel`, noting them as made.
  bool MakeParents(const std::string& rel, WriterChange* c) {
    std::vector<std::string> up;
    for (std::string p = rel.substr(0, rel.rfind('/')); !p.empty(); p = p.substr(0, p.rfind('/'))) up.push_back(p);
    for (auto it = up.rbegin(); it != up.rend(); ++it) {
      struct stat st;
      if (lstat((root_ + *it).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (mkdir((root_ + *it).c_str(), 0755) != 0) return false;
      c->made[*it] = kFolder;
    }
    return true;
  }

  // Written beside the folder and renamed in: the daemon never reads a
  // half-written file.
  bool PlaceLocal(const std::string& rel, const std::string& bytes, WriterChange* c) {
    if (!MakeParents(rel, c)) return false;
    const std::string staged = bed_.root() + "/out/staged";
    {
      std::ofstream out(staged, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out) return false;
    }
    bed_.Remember(bytes);
    return rename(staged.c_str(), (root_ + rel).c_str()) == 0;
  }

  // The objects below `dir` ("" the object itself, "/x" below it).
  static SideTree Subtree(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return {{"", testsupport::Sha256Hex(ReadFile(dir))}};
    SideTree out = FromSnapshot(testsupport::TreeSnapshot::Take(dir));
    out[""] = kFolder;
    return out;
  }

  static SideTree FromSnapshot(const testsupport::TreeSnapshot& snap) {
    SideTree out;
    for (const auto& [path, e] : snap.entries()) {
      if (e.type == 'd') out[path] = kFolder;
      if (e.type == 'f') out[path] = e.sha256;
    }
    return out;
  }

  std::string Sha(const std::string& content_path) {
    std::lock_guard<std::mutex> lock(sha_mu_);
    auto it = sha_.find(content_path);
    if (it == sha_.end()) it = sha_.emplace(content_path, testsupport::Sha256Hex(ReadFile(content_path))).first;
    return it->second;
  }

  bool Done(WriterChange c) {
    if (c.made.empty() && c.removed.empty()) return false;
    oracle_.Record(std::move(c));
    return true;
  }

  SyncBed& bed_;
  TwoWritersOracle& oracle_;
  const std::string root_;
  const std::string kinds_;
  std::atomic<uint64_t> contents_{0};
  uint64_t moved_out_ = 0;
  std::mutex sha_mu_;  // guards sha_
  std::map<std::string, std::string> sha_;  // stand-in content path -> SHA-256
};

}  // namespace e2e

#endif  // TESTS_E2E_TWO_WRITERS_H_
