// The fixture of the tests of a sub-folder of the sync folder that is a
// file system of its own: a tmpfs at <place>/<name>/volume bound at
// <sync>/mnt (or another folder of the sync folder), in a mount namespace held by a process of the test (the root
// of a user namespace), so that it outlives the daemon's restarts and can
// be taken away (Unplug) and put back (Plug). The daemon runs in that
// namespace; the test reaches the sync folder through /proc/<holder>/root.
#ifndef TESTS_E2E_MOUNTED_VOLUME_H_
#define TESTS_E2E_MOUNTED_VOLUME_H_

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "support/background_process.h"
#include "support/temp_dir.h"

namespace e2e {

class MountedVolumeTest : public E2eTest {
 protected:
  void TearDown() override {
    E2eTest::TearDown();  // the daemon first, then the namespace it runs in
    holder_.Stop();
  }

  // Starts the holder of a volume of `size` (in the folder `name` of the
  // test's place), bound at the sync folder's `at` ("/mnt", "/am/usb"; ""
  // the sync folder itself), and points `options` at it; false, with the
  // reason in `why`, where such a namespace is not allowed.
  bool HoldVolume(SyncBedOptions& options, std::string* why, const std::string& name = "one",
                  const std::string& at = "/mnt", const std::string& size = "8m") {
    holder_.Stop();
    sync_ = place_.path() + "/" + name + "/sync";
    volume_ = place_.path() + "/" + name + "/volume";
    at_ = at;
    std::vector<std::string> folders{place_.path() + "/" + name, sync_, volume_};
    for (size_t slash = at.find('/', 1); slash != std::string::npos; slash = at.find('/', slash + 1)) {
      folders.push_back(sync_ + at.substr(0, slash));
    }
    if (!at.empty()) folders.push_back(sync_ + at);
    for (const std::string& d : folders) {
      if (mkdir(d.c_str(), 0755) != 0) {
        *why = "cannot make " + d;
        return false;
      }
    }
    if (!StartHolder("mount -t tmpfs -o size=" + size + " tmpfs '" + volume_ + "' && mount --bind '" + volume_ +
                         "' '" + sync_ + at + "'",
                     why)) {
      return false;
    }
    const std::string pid = std::to_string(holder_.pid());
    options.launcher = enter_;
    options.sync_folder = sync_;
    options.test_view = "/proc/" + pid + "/root" + sync_;
    return true;
  }

  // Starts the holder of a user and mount namespace of its own, in which
  // `mounts` (a shell command) has run, and finds how to enter it (enter_);
  // false, with the reason in `why`, where such a namespace is not allowed.
  bool StartHolder(const std::string& mounts, std::string* why) {
    std::string error;
    if (!holder_.Start({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                        mounts + " && echo ready && exec cat"},
                       &error)) {
      *why = error;
      return false;
    }
    std::string line;
    std::string seen;
    if (!holder_.WaitForLine([](const std::string& l) { return l == "ready"; }, &line, 30s, &seen)) {
      *why = "user namespaces with a mount of their own are not allowed here";
      return false;
    }
    const std::string pid = std::to_string(holder_.pid());
    // Entering the mount namespace alone needs the caller's own privilege;
    // through the user namespace that owns it, its owner's.
    for (std::vector<std::string> enter : {std::vector<std::string>{"/usr/bin/nsenter", "-t", pid, "-m"},
                                           std::vector<std::string>{"/usr/bin/nsenter", "-t", pid, "-U", "-m",
                                                                    "--preserve-credentials"}}) {
      enter_ = enter;
      enter.push_back("/bin/true");
      if (testsupport::RunCommand(enter).exit_code == 0) break;  // a way that fails is no failure of the test
      enter_.clear();
    }
    if (enter_.empty()) {
      *why = "the volume's mount namespace cannot be entered";
      return false;
    }
    return true;
  }

  bool InNamespace(std::vector<std::string> command) {
    std::vector<std::string> argv = enter_;
    argv.insert(argv.end(), command.begin(), command.end());
    const testsupport::CommandResult r = testsupport::RunCommand(argv);
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.exit_code == 0;
  }
  // The volume goes away (lazily: a file the daemon holds open does not
  // keep it), and comes back with what it held.
  bool Unplug() { return InNamespace({"/usr/bin/umount", "-l", sync_ + at_}); }
  bool Plug() { return InNamespace({"/usr/bin/mount", "--bind", volume_, sync_ + at_}); }

  // Paths of the "remove" requests the stand-in received.
  static std::vector<std::string> Removed(SyncBed& bed) {
    std::vector<std::string> out;
    for (const json& e : bed.JournalOf("request", "remove")) out.push_back(e["request"].value("path", ""));
    return out;
  }
  // Downloads (any reply) of paths at or below /mnt.
  static size_t FetchedBelowMount(SyncBed& bed) {
    size_t n = 0;
    for (const json& e : bed.JournalOf("request", "resume_download")) {
      n += e["request"].value("path", "").rfind("/mnt", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // The whole content of the file at the full path `file` ("" when it
  // cannot be read).
  static std::string ReadWhole(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Uploads of paths at or below /mnt, by path.
  static std::map<std::string, int> SentBelowMount(SyncBed& bed) {
    std::map<std::string, int> out;
    for (const json& q : Uploads(bed)) {
      const std::string path = q.value("path", "");
      if (path.rfind("/mnt", 0) == 0) ++out[path];
    }
    return out;
  }
  // Whether one line of the daemon's output after byte `from` holds both
  // texts.
  static bool Logged(SyncBed& bed, size_t from, const std::string& a, const std::string& b) {
    const std::string out = bed.daemon().Stdout();
    size_t at = from;
    while ((at = out.find(a, at)) != std::string::npos) {
      const size_t begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at);
      const size_t end = out.find('\n', at);
      if (out.substr(begin, end == std::string::npos ? std::string::npos : end - begin).find(b) != std::string::npos) {
        return true;
      }
      at += a.size();
    }
    return false;
  }

  testsupport::TempDir place_;
  testsupport::BackgroundProcess holder_;
  std::vector<std::string> enter_;
  std::string sync_;
  std::string volume_;
  std::string at_;  // where the volume is bound in the sync folder
};

}  // namespace e2e

#endif  // TESTS_E2E_MOUNTED_VOLUME_H_
