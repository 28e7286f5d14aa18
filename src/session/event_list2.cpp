// EventList2: nodes, walk (Pop), done, redo and clearing. The merge rules
// are in event_list2_merge.cpp, the dumps in event_list2_dump.cpp.
#include "session/event_list2.h"

#include <iterator>
#include <utility>

#include "session/event_list2_log.h"

namespace {

using ull = unsigned long long;

// Calls f(component) for each component of a parent part, skipping runs
// of "/"; stops and returns false when f does.
template <class F>
bool ForEachComponent(std::string_view parent, F&& f) {
  // A worked trace: "/a//b" yields "a" and then "b"; "" or "/" yields nothing and returns true,
  // which is how an empty parent part stands for the root.
  size_t i = 0;
  while (i < parent.size()) {
    if (parent[i] == '/') {
      ++i;
      continue;
    }
    size_t end = parent.find('/', i);
    if (end == std::string_view::npos) end = parent.size();
    if (!f(parent.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

// The view borrows the storage of `s`, so it stays valid only while `s` is alive and unmodified.
std::string_view View(const ustring& s) { return std::string_view(s.c_str_utf8(), s.size()); }

}  // namespace

EventList2::EventList2() : root(NewRoot()) {}

// Frees the whole tree, folder by folder, through RemoveDirNode.
EventList2::~EventList2() { RemoveDirNode(std::move(root)); }

std::unique_ptr<EventList2::DirNode> EventList2::NewRoot() {
  auto node = std::make_unique<DirNode>();
  node->name.push_back('/');  // (= "/" trips a false -Wrestrict of g++ 12 at -O3)
  // The root starts DONE with an empty attribute: a placeholder that Pop walks through but never
  // hands out.
  node->status = DONE;
  return node;
}

// --- Attributes ------------------------------------------------------------

void EventList2::ConvertEventToAttr(const Event& event, Attribute& attr) {
  // Copies each field one by one. ConvertAttrToEvent below sets the same fields back, so an event
  // comes out of the tree as it went in.
  attr.type = event.m_type;
  attr.mode = event.m_mode;
  attr.syncID = event.m_sync_id;
  attr.maxSyncID = event.m_max_id;
  attr.sessID = event.m_sess_id;
  attr.hash = event.m_data_hash;
  attr.path = event.m_path;
  attr.opt = event.m_opt;
  attr.mac_attr_hash = event.m_mac_attr_hash;
  attr.size = event.m_data_size;
  attr.mac_attr_size = event.m_mac_attr_size;
  attr.time = event.m_time;
  attr.exec_bit = event.m_exec_bit;
}

void EventList2::ConvertAttrToEvent(const Attribute& attr, Event& event) {
  event.m_type = attr.type;
  event.m_mode = attr.mode;
  event.m_sync_id = attr.syncID;
  event.m_max_id = attr.maxSyncID;
  event.m_sess_id = attr.sessID;
  event.m_data_hash = attr.hash;
  event.m_path = attr.path;
  event.m_opt = attr.opt;
  event.m_mac_attr_hash = attr.mac_attr_hash;
  event.m_data_size = attr.size;
  event.m_mac_attr_size = attr.mac_attr_size;
  event.m_time = attr.time;
  event.m_exec_bit = attr.exec_bit;
}

void EventList2::ClearAttribute(Attribute& attr) {
  // Resets only type, hash, path, mode and sync id; max id, size, time and the other fields keep
  // their old values until the slot is filled again.
  attr.type = Event::EV_EMPTY;
  attr.hash.clear();
  attr.path.clear();
  attr.mode = 0;
  attr.syncID = 0;
}

// --- Paths and nodes ---------------------------------------------------------

bool EventList2::BaseName(std::string_view path, PathParts& parts) {
  // Empty paths and paths ending in "/" (among them "/" itself) are refused, so callers always
  // handle the root in a branch of its own. E.g. "/a/b.txt" gives parent "/a" and name "b.txt";
  // "/b.txt" gives an empty parent, which FindParent maps to the root.
  if (path.empty() || path.back() == '/') return false;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    parts.parent = std::string_view();
    parts.name = path;
  } else {
    parts.parent = path.substr(0, slash);
    parts.name = path.substr(slash + 1);
  }
  return true;
}

EventList2::DirNode* EventList2::FindDir(DirNode* parent, std::string_view name) {
  // The index maps a name to the node's position in the list; a null result means there is no
  // child of that name.
  const DirList::iterator* it = parent->dir_index.find(name);
  return it == nullptr ? nullptr : (*it)->get();
}

std::list<EventList2::FileNode>::iterator EventList2::FindFile(DirNode* parent,
                                                               std::string_view name) {
  const FileList::iterator* it = parent->file_index.find(name);
  return it == nullptr ? parent->file.end() : *it;
}

EventList2::DirNode* EventList2::FindParent(std::string_view parent_part) {
  // Walks from the root one component at a time. Any missing folder on the way gives nullptr, and
  // an empty parent part gives the root itself.
  DirNode* cur = root.get();
  bool found = ForEachComponent(parent_part, [&](std::string_view component) {
    cur = FindDir(cur, component);
    return cur != nullptr;
  });
  return found ? cur : nullptr;
}

EventList2::DirNode* EventList2::AddDirectory(std::string_view parent_part) {
  // Missing folders on the way are created as DONE placeholders with an empty attribute. They
  // carry no event of their own and only hold the path for what is added below them.
  DirNode* cur = root.get();
  try {
    ForEachComponent(parent_part, [&](std::string_view component) {
      DirNode* next = FindDir(cur, component);
      if (next == nullptr) next = AddDirectoryNode(cur, component, Attribute(), DONE);
      cur = next;
      return true;
    });
  } catch (...) {
    // The folders made on the way would be DONE with nothing below them.
    RemoveDoneEventDir(cur);
    throw;
  }
  return cur;
}

EventList2::DirNode* EventList2::AddDirectoryNode(DirNode* parent, std::string_view name,
                                                  Attribute&& attr, Status status) {
  auto node = std::make_unique<DirNode>();
  node->name.assign(name);
  node->parent = parent;
  node->status = status;
  node->attr = std::move(attr);
  DirNode* raw = node.get();
  parent->dir.push_back(std::move(node));  // on failure `node` still owns it
  // The list owns the node and the index only points into it. So the node goes into the list
  // first, and it comes out again if the index insert throws, which keeps list and index in step.
  try {
    parent->dir_index.insert(std::prev(parent->dir.end()));
  } catch (...) {
    parent->dir.pop_back();
    throw;
  }
  // The raw pointer stays valid after the move, because the list stores unique_ptrs and list
  // elements never move.
  return raw;
}

void EventList2::AddFileNode(DirNode* parent, std::string_view name, Attribute&& attr) {
  FileNode node;
  node.name.assign(name);
  // Every new file node starts WAITING and never becomes DONE, which the delete-event checks below
  // rely on.
  node.status = WAITING;
  node.attr = std::move(attr);
  parent->file.push_back(std::move(node));
  auto it = std::prev(parent->file.end());
  try {
    parent->file_index.insert(it);
  } catch (...) {
    parent->file.pop_back();
    throw;
  }
}

std::unique_ptr<EventList2::DirNode> EventList2::UnlinkDir(DirNode* node) {
  DirNode* parent = node->parent;
  DirList::iterator list_it = *parent->dir_index.find(node->name);
  parent->dir_index.erase(node->name);  // while the name is there to compare
  // The node leaves the list still owned by the returned pointer; a caller that drops it frees the
  // whole subtree.
  std::unique_ptr<DirNode> owned = std::move(*list_it);
  parent->dir.erase(list_it);
  return owned;
}

void EventList2::EraseFile(DirNode* parent, std::list<FileNode>::iterator it) {
  parent->file_index.erase(it->name);
  parent->file.erase(it);
}

void EventList2::RemoveDoneEventDir(DirNode* folder) {
  // Climbs while each folder is a childless DONE placeholder, unlinking it. It stops at the root,
  // which is never removed, or at the first folder that still holds an event or a child. E.g. when
  // the last event below /a/b is done, /a/b and then /a go away if neither has other children.
  while (folder != root.get() && folder->status == DONE && !folder->HasChildren()) {
    DirNode* parent = folder->parent;
    UnlinkDir(folder);  // freed here
    folder = parent;
  }
}

// --- Counters -----------------------------------------------------------------

void EventList2::IncreaseRefCount(DirNode* node, bool server) {
  // The count rises on the given folder and on every ancestor up to the root, so a folder's
  // counters show how many handed-out events lie in it or below it. E.g. popping the server file
  // /a/b/c.txt raises refServerCount of /a/b, of /a and of the root by one each.
  for (DirNode* n = node; n != nullptr; n = n->parent) ++(server ? n->refServerCount : n->refLocalCount);
}

void EventList2::DecreaseRefCount(DirNode* node, bool server) {
  for (DirNode* n = node; n != nullptr; n = n->parent) --(server ? n->refServerCount : n->refLocalCount);
}

void EventList2::AddEventCount(bool server, int delta) {
  // The event counters have a mutex of their own, so they can be read without the tree's lock. In
  // this file, wherever both locks are taken, `mutex` is always taken first.
  std::lock_guard<std::mutex> lock(mutex_count);
  (server ? server_event_count : local_event_count) += delta;
}

bool EventList2::IsEmpty() {
  std::lock_guard<std::mutex> lock(mutex_count);
  return server_event_count == 0 && local_event_count == 0;
}

int EventList2::GetServerEventCount() {
  std::lock_guard<std::mutex> lock(mutex_count);
  return server_event_count;
}

int EventList2::GetLocalEventCount() {
  std::lock_guard<std::mutex> lock(mutex_count);
  return local_event_count;
}

void EventList2::IncreaseServerEventCount() { AddEventCount(true, 1); }
void EventList2::DecreaseServerEventCount() { AddEventCount(true, -1); }
void EventList2::IncreaseLocalEventCount() { AddEventCount(false, 1); }
void EventList2::DecreaseLocalEventCount() { AddEventCount(false, -1); }

// --- Pop ------------------------------------------------------------------------

int EventList2::Pop(Event& out) {
  // The tree lock is held for the whole walk, so statuses and counters change together.
  std::lock_guard<std::mutex> lock(mutex);
  const Attribute* taken = nullptr;
  switch (root->status) {
    // A waiting root event is the only candidate; nothing below it is handed out until it has gone
    // through.
    case WAITING:
      taken = PopRoot();
      break;
    case DONE:
      taken = GetFirstWaiting(root.get());
      break;
    case PROCESSING:
    case RETRY:
      // While the session's root event is in progress nothing else of the
      // session is handed out.
      break;
  }
  if (taken == nullptr) return -1;
  // The caller gets a copy. The node stays in the tree as PROCESSING until DoneEvent or Redo.
  ConvertAttrToEvent(*taken, out);
  return 0;
}

const EventList2::Attribute* EventList2::PopRoot() {
  DirNode* r = root.get();
  // An empty root attribute gives nothing, even when the root is WAITING.
  if (!IsValid(r->attr)) return nullptr;
  // The root is a folder like any other: its event waits until the work
  // below it has reported back.
  if (r->refServerCount != 0 || r->refLocalCount != 0) return nullptr;
  const bool server = IsServerEvent(r->attr);
  r->status = PROCESSING;
  // Unlike other nodes, the root's own event is counted on the root itself, since it has no
  // parent. UpdateRoot and Redo lower it there again.
  IncreaseRefCount(r, server);
  EVENT_LIST_LOG(L_INFO, "[INFO] event-list2(%d): [Pop Event] = ['/', %llu, %s]\n",
                 static_cast<ull>(r->attr.syncID), server ? "server" : "local");
  return &r->attr;
}

const EventList2::Attribute* EventList2::GetFirstWaiting(DirNode* folder) {
  // A folder's files come before its subfolders, each list in its own order. A node put back by
  // Redo is spliced to the end, so it is tried after its siblings.
  for (FileNode& f : folder->file) {
    if (f.status != WAITING) continue;
    const bool server = IsServerEvent(f.attr);
    f.status = PROCESSING;
    IncreaseRefCount(folder, server);
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): [Pop File Event] = [%s], server = [%d], type = [%d], "
                   "path = [%s]\n",
                   f.name.c_str(), server ? 1 : 0, static_cast<int>(f.attr.type),
                   f.attr.path.c_str_utf8());
    return &f.attr;
  }

  // A PROCESSING or RETRY folder shuts off its whole subtree: nothing below it is handed out while
  // its own event is out.
  for (auto& child : folder->dir) {
    DirNode* d = child.get();
    switch (d->status) {
      case PROCESSING:
      case RETRY:
        continue;
      case DONE:
        // Nothing to hand out inside: go on with the next sibling, so one
        // busy folder does not hold back the rest.
        if (const Attribute* a = GetFirstWaiting(d)) return a;
        continue;
      case WAITING:
        break;
    }

    // Such a folder is handed out only once it has no children left. Until then the walk goes
    // inside it, and if nothing inside can be handed out yet, on to the next sibling.
    if ((d->attr.mode & F_AFTER_CONTENTS) != 0 && d->HasChildren()) {
      // A folder remove that goes up after what waits below it: that first.
      if (const Attribute* a = GetFirstWaiting(d)) return a;
      continue;
    }
    // Any handed-out event below holds the folder's own event back, whatever its kind. E.g. take a
    // local remove of /a while a server download of /a/x.txt is out: /a waits, and since that
    // download is not a remove, /a is marked for a local rescan with stat.
    if (d->refServerCount != 0 || d->refLocalCount != 0) {
      // Work below: the folder's own event waits. A remove that waits on
      // work of the other side that is not all removes must rescan.
      if (d->attr.type == Event::EV_REMOVE) {
        const bool local_waits = IsLocalEvent(d->attr) && d->refServerCount > 0;
        const bool server_waits = IsServerEvent(d->attr) && d->refLocalCount > 0;
        // The mark is a set bit, so marking again on a later Pop changes nothing; the folder is
        // still not handed out this time.
        if ((local_waits || server_waits) && !IsAllSubProcessingNodeAreDeleteEvent(d)) {
          if (local_waits) {
            SetLocalSubDirRescanWithStat(d->attr);
            EVENT_LIST_LOG(L_INFO,
                           "[INFO] event-list2(%d): Mark node to be "
                           "SetLocalSubDirRescanWithStat(sub-node processing) [%s].\n",
                           d->attr.path.c_str_utf8());
          } else {
            SetServerSubDirRescanWithStat(d->attr);
            EVENT_LIST_LOG(L_INFO,
                           "[INFO] event-list2(%d): Mark node to be "
                           "SetServerSubDirRescanWithStat(sub-node processing) [%s].\n",
                           d->attr.path.c_str_utf8());
          }
        }
      }
      continue;
    }

    const bool server = IsServerEvent(d->attr);
    // A remove handed out over children that are not all removes carries a rescan bit of its own
    // side. Any of those bits makes the worker rescan the folder's contents.
    if (d->attr.type == Event::EV_REMOVE && d->HasChildren() && !IsAllSubNodeAreDeleteEvent(d)) {
      if (server) {
        SetServerSubDirRescanWithStat(d->attr);
        EVENT_LIST_LOG(L_INFO,
                       "[INFO] event-list2(%d): Mark node to be "
                       "SetServerSubDirRescanWithStat(sub-node not empty) [%s].\n",
                       d->attr.path.c_str_utf8());
      } else {
        SetLocalSubDirRescanWithStat(d->attr);
        EVENT_LIST_LOG(L_INFO,
                       "[INFO] event-list2(%d): Mark node to be "
                       "SetLocalSubDirRescanWithStat(sub-node not empty) [%s].\n",
                       d->attr.path.c_str_utf8());
      }
    }
    d->status = PROCESSING;
    // The count goes on the parent chain, not on the popped folder, so the folder's own counters
    // still show only work below it.
    IncreaseRefCount(folder, server);
    EVENT_LIST_LOG(L_INFO,
                   "[INFO] event-list2(%d): [Pop Dir Event] = [%s], server = [%d], type = [%d], "
                   "path = [%s]\n",
                   d->name.c_str(), server ? 1 : 0, static_cast<int>(d->attr.type),
                   d->attr.path.c_str_utf8());
    return &d->attr;
  }
  return nullptr;
}

bool EventList2::IsAllSubProcessingNodeAreDeleteEvent(DirNode* folder) {
  for (const FileNode& f : folder->file) {
    // Only nodes being worked on count here; waiting nodes are ignored. Each subfolder is checked
    // inside first and then by its own event.
    if (f.status == PROCESSING && f.attr.type != Event::EV_REMOVE) {
      EVENT_LIST_LOG(L_INFO, "[INFO] event-list2(%d): file '%s' is processing with event type [%d]\n",
                     f.attr.path.c_str_utf8(), static_cast<int>(f.attr.type));
      return false;
    }
  }
  for (auto& child : folder->dir) {
    DirNode* d = child.get();
    if (!IsAllSubProcessingNodeAreDeleteEvent(d)) {
      EVENT_LIST_LOG(L_INFO, "[INFO] event-list2(%d): AllSubProcessingNode are not Delete Event '%s'.\n",
                     d->name.c_str());
      return false;
    }
    if (d->status == PROCESSING && d->attr.type != Event::EV_REMOVE) {
      EVENT_LIST_LOG(L_INFO, "[INFO] event-list2(%d): Dir '%s' is processing with event type [%d]\n",
                     d->name.c_str(), static_cast<int>(d->attr.type));
      return false;
    }
  }
  return true;
}

bool EventList2::IsAllSubNodeAreDeleteEvent(DirNode* folder) {
  // Unlike the check above, every node counts whatever its status, except DONE folders, which
  // carry no event but are still searched inside.
  bool all = true;
  AllSubNodeAreDeleteEvent(folder, all);
  return all;
}

void EventList2::AllSubNodeAreDeleteEvent(DirNode* folder, bool& all) {
  for (const FileNode& f : folder->file) {
    if (f.attr.type != Event::EV_REMOVE) {  // files are never DONE
      all = false;
      return;
    }
  }
  for (auto& child : folder->dir) {
    DirNode* d = child.get();
    if (d->status != DONE && d->attr.type != Event::EV_REMOVE) {
      all = false;
      return;
    }
    AllSubNodeAreDeleteEvent(d, all);
    if (!all) return;
  }
}

int EventList2::Pop(const ustring& path, bool is_dir, Event& out) {
  std::lock_guard<std::mutex> lock(mutex);
  // The counts are read only when debug logging is on, with the count lock taken inside the tree
  // lock.
  if (event_list2_log::On(Logger::L_DEBUG)) {
    int local_count, server_count;
    {
      std::lock_guard<std::mutex> count_lock(mutex_count);
      local_count = local_event_count;
      server_count = server_event_count;
    }
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): Event tree current status local_evnet: %d, "
                   "server_event:%d.\n",
                   local_count, server_count);
  }
  // Pops by path take only RETRY nodes, which the plain Pop always skips.
  const Attribute* taken = path == "/" ? PopRootByPath() : PopByPath(View(path), is_dir);
  if (taken == nullptr) return -1;
  ConvertAttrToEvent(*taken, out);
  if (event_list2_log::On(Logger::L_INFO)) {
    EVENT_LIST_LOG(L_INFO, "[INFO] event-list2(%d): [Pop Event] = [%s]\n",
                   out.toString().c_str_utf8());
  }
  return 0;
}

const EventList2::Attribute* EventList2::PopRootByPath() {
  DirNode* r = root.get();
  // Unlike PopRoot, this does not check the counters below the root.
  if (!IsValid(r->attr) || r->status != RETRY) return nullptr;
  const bool server = IsServerEvent(r->attr);
  r->status = PROCESSING;
  IncreaseRefCount(r, server);
  EVENT_LIST_LOG(L_INFO, "[INFO] event-list2(%d): [Pop Event] = ['/', %llu, %s]\n",
                 static_cast<ull>(r->attr.syncID), server ? "server" : "local");
  return &r->attr;
}

const EventList2::Attribute* EventList2::PopByPath(std::string_view path, bool is_dir) {
  PathParts parts;
  if (!BaseName(path, parts)) return nullptr;
  DirNode* parent = FindParent(parts.parent);
  if (parent == nullptr) return nullptr;
  if (is_dir) {
    DirNode* d = FindDir(parent, parts.name);
    if (d == nullptr || d->status != RETRY) return nullptr;
    d->status = PROCESSING;
    // A RETRY node holds no count (see Redo), so taking it raises the parent chain, as a plain Pop
    // does.
    IncreaseRefCount(parent, IsServerEvent(d->attr));
    return &d->attr;
  }
  auto it = FindFile(parent, parts.name);
  if (it == parent->file.end() || it->status != RETRY) return nullptr;
  it->status = PROCESSING;
  IncreaseRefCount(parent, IsServerEvent(it->attr));
  return &it->attr;
}

EventList2::ServerWork EventList2::ServerWorkAtOrBelow(const ustring& path, bool for_file) {
  std::lock_guard<std::mutex> lock(mutex);
  PathParts parts;
  // The root, and any path BaseName refuses, report no work.
  if (path == "/" || !BaseName(View(path), parts)) return ServerWork::kNone;
  DirNode* parent = FindParent(parts.parent);
  DirNode* d = parent == nullptr ? nullptr : FindDir(parent, parts.name);
  if (d == nullptr) return ServerWork::kNone;
  if (for_file) {
    // The path must name a folder node. For a file the answer is only kBelow or kNone: kBelow when
    // a server event is pending on the folder itself or anywhere below it.
    return (d->status != DONE && IsServerEvent(d->attr)) || HoldsServerEvent(d) ? ServerWork::kBelow
                                                                                : ServerWork::kNone;
  }
  // For a folder, a RETRY status comes before anything below it and reports kMerged.
  if (d->status == RETRY) return ServerWork::kMerged;
  return HoldsServerEvent(d) ? ServerWork::kBelow : ServerWork::kNone;
}

bool EventList2::HoldsServerEvent(const DirNode* folder) {
  for (const FileNode& f : folder->file) {
    if (IsServerEvent(f.attr)) return true;  // files are never DONE
  }
  for (const auto& child : folder->dir) {
    const DirNode* d = child.get();
    // A DONE folder is a placeholder: its attribute is skipped, but its contents are still
    // searched.
    if ((d->status != DONE && IsServerEvent(d->attr)) || HoldsServerEvent(d)) return true;
  }
  return false;
}

bool EventList2::LocalRemoveAtOrAbove(std::string_view path, bool is_dir) {
  // Only a local remove that is still pending or handed out counts; a DONE node does not.
  auto local_remove = [](Status status, const Attribute& attr) {
    return status != DONE && IsLocalEvent(attr) && attr.type == Event::EV_REMOVE;
  };
  PathParts parts;
  if (!BaseName(path, parts)) return false;
  DirNode* cur = root.get();
  bool above = false;
  // The walk stops at the first local remove found on the way (`above` is then true) or at a
  // missing folder (`reached` is then false). The path's own node is checked only when every
  // folder above it exists and none of them is such a remove.
  const bool reached = ForEachComponent(parts.parent, [&](std::string_view component) {
    cur = FindDir(cur, component);
    if (cur == nullptr) return false;
    above = local_remove(cur->status, cur->attr);
    return !above;
  });
  if (above) return true;
  if (!reached) return false;
  if (is_dir) {
    const DirNode* d = FindDir(cur, parts.name);
    return d != nullptr && local_remove(d->status, d->attr);
  }
  const auto it = FindFile(cur, parts.name);
  return it != cur->file.end() && local_remove(it->status, it->attr);
}

// --- Done -----------------------------------------------------------------------

int EventList2::DoneEvent(const Event& event) {
  std::lock_guard<std::mutex> lock(mutex);
  int ret;
  // The root is matched by its path. Other nodes are found by path and told apart by the event's
  // F_DIR bit, so a file and a folder of the same name stay separate.
  if (event.m_path == "/") {
    ret = UpdateRoot(event);
  } else if (event.isDir()) {
    ret = UpdateDirDoneEvent(event);
  } else {
    ret = UpdateFileDoneEvent(event);
  }
  if (event_list2_log::On(Logger::L_DEBUG)) {
    EVENT_LIST_LOG(L_DEBUG, "[DEBUG] event-list2(%d): DoneEvent ret = [%d], %s.\n", ret,
                   event.toString().c_str_utf8());
    int local_count, server_count;
    {
      std::lock_guard<std::mutex> count_lock(mutex_count);
      local_count = local_event_count;
      server_count = server_event_count;
    }
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): DoneEvent local event = [%d], server event = [%d]\n",
                   local_count, server_count);
  }
  return ret;
}

int EventList2::UpdateRoot(const Event& event) {
  DirNode* r = root.get();
  const bool server = event.isServerEvent();
  // The report must come from the same side as the event it ends, and that event must be out;
  // otherwise nothing changes and -1 is returned.
  if (IsServerEvent(r->attr) != server) {
    EVENT_LIST_LOG(L_WARNING,
                   "[WARNING] event-list2(%d): Failed to UpdateRoot(attr mode is different) [%s].\n",
                   event.m_path.c_str_utf8());
    return -1;
  }
  if (r->status != PROCESSING) {
    EVENT_LIST_LOG(L_WARNING,
                   "[WARNING] event-list2(%d): Failed to UpdateRoot (NOT PROCESSING) [%s] in "
                   "status[%d].\n",
                   r->name.c_str(), static_cast<int>(r->status));
    return -1;
  }
  r->status = DONE;
  // Lowers the root's own count, which PopRoot raised.
  DecreaseRefCount(r, server);
  ClearAttribute(r->attr);
  AddEventCount(server, -1);
  return 0;
}

int EventList2::UpdateDirDoneEvent(const Event& event) {
  PathParts parts;
  if (!BaseName(View(event.m_path), parts)) return -1;
  DirNode* parent = FindParent(parts.parent);
  if (parent == nullptr) {
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(parent not found) [%s].\n",
                   event.m_path.c_str_utf8());
    return -1;
  }
  DirNode* d = FindDir(parent, parts.name);
  if (d == nullptr) {
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(DirNode not found) [%s].\n",
                   event.m_path.c_str_utf8());
    return -1;
  }
  const bool server = event.isServerEvent();
  if (IsServerEvent(d->attr) != server) {
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(attr mode is diff) [%s].\n",
                   event.m_path.c_str_utf8());
    return -1;
  }
  if (d->status != PROCESSING) {
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): Failed to UpdateDirDoneEvent(NOT PROCESSING) [%s] in "
                   "status[%d].\n",
                   d->name.c_str(), static_cast<int>(d->status));
    return -1;
  }
  // The count goes down on the parent chain, the same chain that GetFirstWaiting or PopByPath
  // raised.
  DecreaseRefCount(parent, server);
  // A folder with children stays as a DONE placeholder for them. A childless folder is unlinked,
  // along with any ancestors left as childless placeholders.
  if (d->HasChildren()) {
    d->status = DONE;
    ClearAttribute(d->attr);
  } else {
    UnlinkDir(d);  // freed here
    RemoveDoneEventDir(parent);
  }
  AddEventCount(server, -1);
  return 0;
}

int EventList2::UpdateFileDoneEvent(const Event& event) {
  PathParts parts;
  if (!BaseName(View(event.m_path), parts)) return -1;
  DirNode* parent = FindParent(parts.parent);
  if (parent == nullptr) {
    EVENT_LIST_LOG(L_ERR,
                   "[ERROR] event-list2(%d): Failed to UpdateFileDoneEvent(parent not found) [%s]\n",
                   event.m_path.c_str_utf8());
    return -1;
  }
  auto it = FindFile(parent, parts.name);
  if (it == parent->file.end()) {
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(FileNode not found) [%s].\n",
                   event.m_path.c_str_utf8());
    return -1;
  }
  const bool server = event.isServerEvent();
  if (IsServerEvent(it->attr) != server) {
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(attr mode is diff) [%s].\n",
                   event.m_path.c_str_utf8());
    return -1;
  }
  if (it->status != PROCESSING) {
    EVENT_LIST_LOG(L_DEBUG,
                   "[DEBUG] event-list2(%d): Failed to UpdateFileDoneEvent(NOT PROCESSING) [%s] in "
                   "status[%d].\n",
                   it->name.c_str(), static_cast<int>(it->status));
    return -1;
  }
  // The counts go down before the node is erased; `it` is no longer valid after EraseFile.
  DecreaseRefCount(parent, server);
  AddEventCount(server, -1);
  EraseFile(parent, it);
  RemoveDoneEventDir(parent);
  return 0;
}

// --- Redo -----------------------------------------------------------------------

int EventList2::Redo(const ustring& path, bool is_dir) {
  std::lock_guard<std::mutex> lock(mutex);
  if (path == "/") {
    DirNode* r = root.get();
    if (r->status == PROCESSING) {
      // Only a PROCESSING root still holds the count it got in PopRoot.
      DecreaseRefCount(r, IsServerEvent(r->attr));
    } else if (r->status != RETRY) {
      // A RETRY root goes back too: its counter was lowered by the merge,
      // and a RETRY root would block Pop for good.
      return -1;
    }
    r->status = WAITING;
    return 0;
  }
  return SetWaitingStatusByPath(View(path), is_dir);
}

int EventList2::SetWaitingStatusByPath(std::string_view path, bool is_dir) {
  PathParts parts;
  if (!BaseName(path, parts)) return -1;
  DirNode* parent = FindParent(parts.parent);
  if (parent == nullptr) return -1;

  // Only the node of the event's own kind, and only one that a task holds:
  // a same-name node of the other kind, or one that waits or is DONE, is
  // not the task's to give back.
  if (is_dir) {
    const DirList::iterator* pos = parent->dir_index.find(parts.name);
    if (pos == nullptr) return -1;
    DirNode* d = (*pos)->get();
    // E.g. a folder that is already WAITING returns -1 and keeps its place in the list.
    if (d->status != PROCESSING && d->status != RETRY) return -1;
    if (d->status == PROCESSING) DecreaseRefCount(parent, IsServerEvent(d->attr));
    d->status = WAITING;
    // Splicing within the same list moves the element without invalidating iterators, so the index
    // entry for the name stays correct. The node now comes last and is tried after its siblings.
    parent->dir.splice(parent->dir.end(), parent->dir, *pos);
  } else {
    const FileList::iterator* pos = parent->file_index.find(parts.name);
    if (pos == nullptr) return -1;
    FileNode& f = **pos;
    if (f.status != PROCESSING && f.status != RETRY) return -1;
    if (f.status == PROCESSING) DecreaseRefCount(parent, IsServerEvent(f.attr));
    f.status = WAITING;
    parent->file.splice(parent->file.end(), parent->file, *pos);
  }

  // Every folder on the way goes behind its siblings too.
  for (DirNode* d = parent; d->parent != nullptr; d = d->parent) {
    DirNode* up = d->parent;
    up->dir.splice(up->dir.end(), up->dir, *up->dir_index.find(d->name));
  }
  return 0;
}

// --- Clearing -------------------------------------------------------------------

void EventList2::Clear() {
  EVENT_LIST_LOG(L_INFO, "[INFO] event-list2(%d): ========Clear=========\n");
  std::unique_ptr<DirNode> fresh = NewRoot();  // first: the tree always has a root
  std::lock_guard<std::mutex> lock(mutex);
  // RemoveDirNode frees each folder below, depth first. `root` stays empty until the new root is
  // moved in under the same lock.
  RemoveDirNode(std::move(root));
  {
    std::lock_guard<std::mutex> count_lock(mutex_count);
    server_event_count = 0;
    local_event_count = 0;
  }
  root = std::move(fresh);
}

void EventList2::RemoveDirNode(std::unique_ptr<DirNode> node) {
  if (!node) return;
  // Children are handed on first and freed in the recursive call. The node itself, with its files,
  // is freed when `node` goes out of scope at the end.
  for (auto& child : node->dir) RemoveDirNode(std::move(child));
  EVENT_LIST_LOG(L_DEBUG, "[DEBUG] event-list2(%d): [Remove Dir] = [%s]\n", node->name.c_str());
}

void EventList2::ClearLocalEvent() {
  EVENT_LIST_LOG(L_INFO, "[INFO] event-list2(%d): ========RemoveLocalEvent=========\n");
  std::lock_guard<std::mutex> lock(mutex);
  int kept = 0;
  // Every local event node below the root goes; folders and files with server events stay.
  RemoveLocalEventNode(root.get(), kept);
  // The server count is left as it was, since only local events are dropped.
  std::lock_guard<std::mutex> count_lock(mutex_count);
  // The root's own event stays, and so does its count.
  local_event_count = IsValid(root->attr) && IsLocalEvent(root->attr) ? 1 : 0;
}

void EventList2::RemoveLocalEventNode(DirNode* folder, int& kept) {
  for (auto it = folder->dir.begin(); it != folder->dir.end();) {
    DirNode* d = it->get();
    int below = 0;
    // Children first, so that `below` counts what is kept inside this folder before the folder
    // itself is decided.
    RemoveLocalEventNode(d, below);
    const bool local = IsLocalEvent(d->attr);  // an empty attribute counts as local
    // A local folder with nothing kept inside goes whole. A local folder that keeps server events
    // below becomes a DONE placeholder, and a server folder stays as it is. E.g. with a local
    // remove of /a and a server file /a/x.txt, /a stays DONE with x.txt below it.
    if (below == 0 && local) {
      EVENT_LIST_LOG(L_DEBUG, "[DEBUG] event-list2(%d): [Remove Dir Node] = [%s]\n", d->name.c_str());
      // The iterator moves on before UnlinkDir erases the element it pointed to.
      ++it;
      UnlinkDir(d);  // freed here
      continue;
    }
    EVENT_LIST_LOG(L_DEBUG, "[DEBUG] event-list2(%d): [Cannot Remove Dir Node] = [%s],refTemp = [%d]\n",
                   d->name.c_str(), below);
    if (local) {
      d->status = DONE;
      ClearAttribute(d->attr);
    }
    // The folder itself counts as kept, plus whatever is kept inside it.
    kept += below + 1;
    ++it;
  }
  RemoveSubFileLocalEventNode(folder, kept);
}

void EventList2::RemoveSubFileLocalEventNode(DirNode* folder, int& kept) {
  for (auto it = folder->file.begin(); it != folder->file.end();) {
    if (IsServerEvent(it->attr)) {
      EVENT_LIST_LOG(L_DEBUG, "[DEBUG] event-list2(%d): [Cannot Remove File Node] = [%s]\n",
                     it->name.c_str());
      ++kept;
      ++it;
      continue;
    }
    EVENT_LIST_LOG(L_DEBUG, "[DEBUG] event-list2(%d): [Remove File Node] = [%s]\n", it->name.c_str());
    // The next position is taken before EraseFile frees the current element.
    auto next = std::next(it);
    EraseFile(folder, it);
    it = next;
  }
}
