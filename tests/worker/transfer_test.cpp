// The transfer's stream codes, with what each does to the resume cache, and
// the cache's deletion rule, on a Transfer built on its own small context
// (a task, a session folder with its working folder, the two flags).
#include "worker/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "protocol/pstream.h"
#include "server/connection.h"
#include "server/connection_info.h"
#include "session/registry.h"
#include "session/task.h"
#include "support/process_objects.h"
#include "support/temp_dir.h"
#include "transport/error_code.h"

namespace {

class TransferCodes : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(Path("local").c_str(), 0700));
    entry_.conn_id = 3;
    entry_.sess_id = 7;
    entry_.local_path = Path("local").c_str();
    work_ = Path("local/.ZarqelonWorkingDirectory");
    working_ = work_.c_str();
    ASSERT_EQ(0, mkdir(work_.c_str(), 0700));
    transfer_ = std::make_unique<Transfer>(Transfer::Env{
        .task = task_,
        .connection = connection_,
        .root_entry = entry_,
        .working_directory = working_,
        .abort_flag = abort_,
        .stop_flag = stop_,
        .ui = testsupport::ProcessUiReporter(),
    });
  }
  void TearDown() override { transfer_.reset(); }

  // A binary naming `path` under key "file"."data" of `obj`.
  static void Name(PObject& obj, const std::string& path, const char* part = "file") {
    PObject::binary_type& b = obj[part]["data"].asBinary();
    b.path = path.c_str();
    b.length = 4;
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  std::string local(const std::string& rel) const { return Path("local" + rel); }

  Task task_{nullptr, nullptr};
  Connection connection_;
  Registry::Entry entry_;
  ustring working_;
  std::atomic<int> abort_{0};
  std::atomic<int> stop_{0};
  std::unique_ptr<Transfer> transfer_;
  std::string work_;
};

TEST_F(TransferCodes, StreamCodesAndTheCache) {
  struct Row {
    PStream::Code stream_code;
    ErrorCode expected;
    bool dropped;
  } rows[] = {
      {PStream::Code::kSys, ERR_SYS, true},          {PStream::Code::kIo, ERR_IO, false},
      {PStream::Code::kTimeout, ERR_IO, false},      {PStream::Code::kDiskFull, ERR_LOCAL_DISKFULL, true},
      {PStream::Code::kStream, ERR_SYS, true},       {PStream::Code::kInput, ERR_SYS, true},
  };
  const std::string partial = work_ + "/partial";
  const std::string user = local("/f.txt");
  for (const Row& row : rows) {
    SCOPED_TRACE(StreamCodeNumber(row.stream_code));
    WriteFile("local/.ZarqelonWorkingDirectory/partial", "part");
    WriteFile("local/f.txt", "mine");
    Name(transfer_->cached_response, partial);
    Name(transfer_->cached_request, user);
    EXPECT_EQ(row.expected, transfer_->streamErr2DaemonErr(row.stream_code));
    EXPECT_EQ(row.dropped, !Exists(partial));
    EXPECT_EQ(row.dropped, transfer_->cached_request.isNull());
    EXPECT_TRUE(Exists(user));
    EXPECT_EQ("mine", ReadFile("local/f.txt"));
  }
}

TEST_F(TransferCodes, AbortWinsOverTheStreamCode) {
  const std::string partial = work_ + "/partial";
  WriteFile("local/.ZarqelonWorkingDirectory/partial", "part");
  Name(transfer_->cached_response, partial);
  // Paused: the transfer resumes later, the cache stays.
  task_.SetState(Task::PAUSE);
  abort_.store(1);
  EXPECT_EQ(ERR_CH_CONNECTION_ABORT, transfer_->streamErr2DaemonErr(PStream::Code::kIo));
  // The abort stays raised for the rest of the operation; the loop clears it.
  EXPECT_EQ(1, abort_.load());
  EXPECT_TRUE(Exists(partial));
  // Running (or stopping): the cache goes.
  task_.SetState(Task::RUN);
  EXPECT_EQ(ERR_INT, transfer_->streamErr2DaemonErr(PStream::Code::kDiskFull));
  EXPECT_EQ(1, abort_.load());
  EXPECT_FALSE(Exists(partial));
  EXPECT_TRUE(transfer_->cached_response.isNull());
  task_.SetState(Task::STOP);
}

TEST_F(TransferCodes, CacheDeletesOnlyFilesInsideTheWorkingFolder) {
  // Siblings whose names begin with the working folder's, a path climbing
  // out of it, and the user's files are never deleted.
  const char* kept[] = {"/.ZarqelonWorkingDirectory2/x", "/.ZarqelonWorkingDirectory.old/x", "/user.txt"};
  for (const char* rel : kept) {
    const std::string full = local(rel);
    mkdir(full.substr(0, full.rfind('/')).c_str(), 0700);
    WriteFile(("local" + std::string(rel)).c_str(), "keep");
  }
  WriteFile("local/.ZarqelonWorkingDirectory/body", "temp");
  WriteFile("local/.ZarqelonWorkingDirectory/attr", "temp");
  for (const char* rel : kept) {
    PObject obj;
    Name(obj, local(rel));
    Name(obj, local(rel), "mac_attribute");
    transfer_->ClearPObject(obj);
    EXPECT_TRUE(obj.isNull());
    EXPECT_EQ("keep", ReadFile("local" + std::string(rel))) << rel;
  }
  PObject climbing;
  Name(climbing, work_ + "/../user.txt");
  transfer_->ClearPObject(climbing);
  EXPECT_EQ("keep", ReadFile("local/user.txt"));

  PObject ours;
  Name(ours, work_ + "/body");
  Name(ours, work_ + "/attr", "mac_attribute");
  transfer_->ClearPObject(ours);
  EXPECT_FALSE(Exists(work_ + "/body"));
  EXPECT_FALSE(Exists(work_ + "/attr"));

  // A server may send a body under any key, at any depth: each one the
  // stream put in the working folder goes with the object.
  WriteFile("local/.ZarqelonWorkingDirectory/top", "temp");
  WriteFile("local/.ZarqelonWorkingDirectory/deep", "temp");
  WriteFile("local/.ZarqelonWorkingDirectory/listed", "temp");
  PObject stray;
  stray["top"].asBinary().path = (work_ + "/top").c_str();
  stray["a"]["b"]["c"].asBinary().path = (work_ + "/deep").c_str();
  PObject element;
  element["data"].asBinary().path = (work_ + "/listed").c_str();
  stray["list"].asArray().push_back(element);
  stray["user"].asBinary().path = local("/user.txt").c_str();
  transfer_->ClearPObject(stray);
  EXPECT_TRUE(stray.isNull());
  for (const char* name : {"/top", "/deep", "/listed"}) EXPECT_FALSE(Exists(work_ + name)) << name;
  EXPECT_EQ("keep", ReadFile("local/user.txt"));
}

// The worker assigns a new connection and session entry for each event: the
// transfer reads them at each call, so a request never carries the token or
// view of the event before.
TEST_F(TransferCodes, SessionRequestsReadTheContextOfEachEvent) {
  struct Row {
    const char* token;
    uint64_t view_id;
  } rows[] = {{"token-of-one-event", 11}, {"token-of-the-next", 12}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    ConnectionInfo info;
    info.conn_id = 3;
    info.session = row.token;
    connection_ = Connection(info, nullptr, nullptr);
    entry_.view_id = row.view_id;
    PObject q;
    transfer_->InitSessionRequest(q, "remove");
    const PObject& view = q;
    EXPECT_EQ("remove", std::string(view["_action"].asString().c_str_utf8()));
    EXPECT_EQ(row.token, std::string(view["session"].asString().c_str_utf8()));
    EXPECT_EQ(row.view_id, view["view_id"].asUInt64());
  }
}

}  // namespace
