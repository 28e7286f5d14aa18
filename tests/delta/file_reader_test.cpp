// The reader and its handler fan-out: arguments, empty and chunk-sized
// inputs, aborts, and outputs that fail (a missing folder, a full device,
// a file-size limit that only the last write meets).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "delta_fixture.h"

namespace {

using deltatest::FromHex;
using deltatest::RandomBytes;

// Digest text expected for an empty input; it is compared as a C string against the hash string
// that readFile fills.
const char kEmptyMd4[] = "31d6cfe0d16ae931b73c59d7e0c089c0";

class FileReaderTest : public testsupport::TempDirTest {
 protected:
  // access with F_OK tests only that the path exists, whatever its permissions, so an output
  // created but left empty still counts.
  bool Exists(const std::string& rel) { return access(Path(rel).c_str(), F_OK) == 0; }
};

TEST_F(FileReaderTest, NoFileSetTouchesNoOutput) {
  SimpleFileReader reader;
  reader.setCopyFile(Path("copy").c_str());
  reader.setSignature(Path("sig").c_str(), 2048, 8);
  // With no input set, readFile returns ERROR_ARGUMENT before any output is opened. The checks
  // below prove that neither the copy nor the signature file was created.
  EXPECT_EQ(reader.readFile(), FileReader::ERROR_ARGUMENT);
  EXPECT_FALSE(Exists("copy"));
  EXPECT_FALSE(Exists("sig"));
}

TEST_F(FileReaderTest, MissingInputIsASystemCallError) {
  SimpleFileReader reader;
  reader.setFile(Path("absent").c_str());
  testing::internal::CaptureStderr();
  // Error code 2 is ENOENT on Linux. The reader prints it to stderr after its CreateFile line, and
  // the returned value is a system-call error, not a handler error.
  EXPECT_EQ(reader.readFile(), FileReader::ERROR_SYSTEM_CALL);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("CreateFile: Error Code 2\n"), std::string::npos);
}

// Every handler attached, over `data`: copy, MD4, signature, and a delta
// against the signature of `basis`.
struct AllOutputs {
  int result;
  ustring hash;
};

AllOutputs ReadAll(testsupport::TempDirTest& t, const std::string& file, const std::string& basis_sig,
                   std::atomic<int>* abort_flag = nullptr) {
  // The hash starts as "unchanged" so a test can tell whether readFile ever wrote a digest into
  // it.
  AllOutputs r{0, ustring("unchanged")};
  SimpleFileReader reader;
  reader.setFile(file.c_str());
  reader.setCopyFile((file + ".copy").c_str());
  reader.setHashString(r.hash);
  reader.setSignature((file + ".sig").c_str(), 2048, 8);
  reader.setDelta((file + ".delta").c_str(), basis_sig.c_str());
  reader.setAbortFlag(abort_flag);
  // Every handler is attached to one reader, so a single readFile pass feeds the copy, the MD4,
  // the signature and the delta together.
  r.result = reader.readFile();
  (void)t;
  return r;
}

TEST_F(FileReaderTest, EmptyInputBeginsAndEndsEveryHandler) {
  // A 5000-byte basis whose signature is written first. The delta handler needs an existing
  // signature to match against.
  WriteFile("basis", RandomBytes(5000, 1));
  ASSERT_EQ(deltatest::ReadSimple(Path("basis"), Path("basis.sig")), 0);
  WriteFile("in", "");
  const AllOutputs r = ReadAll(*this, Path("in"), Path("basis.sig"));
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(ReadFile("in.copy"), "");
  EXPECT_STREQ(r.hash.c_str_utf8(), kEmptyMd4);
  // An empty input still gets each handler's begin and end: the signature holds only its header,
  // and the delta holds a header followed by its end.
  EXPECT_EQ(ReadFile("in.sig"), FromHex("72730136 00000800 00000008"));
  EXPECT_EQ(ReadFile("in.delta"), FromHex("72730236 00"));
}

TEST_F(FileReaderTest, InputOfWholeChunksEndsOnTheEmptyRead) {
  // The input is 2 << 20 = 2097152 bytes, so the last read returns zero bytes rather than a short
  // chunk.
  const std::string basis = RandomBytes(2u << 20, 2);
  std::string data = basis;
  // A single flipped bit at offset 12345 leaves most of the input equal to the basis. The delta is
  // therefore mostly copies with a small literal, and patching the basis must rebuild the input
  // exactly.
  data[12345] ^= 1;
  WriteFile("basis", basis);
  WriteFile("in", data);
  ASSERT_EQ(deltatest::ReadSimple(Path("basis"), Path("basis.sig")), 0);
  const AllOutputs r = ReadAll(*this, Path("in"), Path("basis.sig"));
  ASSERT_EQ(r.result, 0);
  EXPECT_TRUE(ReadFile("in.copy") == data);
  EXPECT_EQ(std::string(r.hash.c_str_utf8()), deltatest::OpensslMd4(Path("in")));
  deltatest::RdiffSignature(Path("in"), Path("rdiff.sig"));
  // The signature must match byte for byte the one rdiff makes of the same input.
  EXPECT_TRUE(ReadFile("in.sig") == ReadFile("rdiff.sig"));
  deltatest::RdiffPatch(Path("basis"), Path("in.delta"), Path("out"));
  EXPECT_TRUE(ReadFile("out") == data);
}

TEST_F(FileReaderTest, AbortBeforeTheFirstChunkLeavesUnfinishedOutputs) {
  WriteFile("basis", RandomBytes(5000, 3));
  ASSERT_EQ(deltatest::ReadSimple(Path("basis"), Path("basis.sig")), 0);
  WriteFile("in", RandomBytes(5000, 4));
  // The flag is already set when readFile starts, so the pass stops before reading any chunk and
  // returns ERROR_ABORT.
  std::atomic<int> abort_flag{1};
  const AllOutputs r = ReadAll(*this, Path("in"), Path("basis.sig"), &abort_flag);
  EXPECT_EQ(r.result, FileReader::ERROR_ABORT);
  // Created and closed, but neither the signature nor the delta is finished,
  // and no digest of part of the input is handed out.
  EXPECT_EQ(ReadFile("in.copy"), "");
  EXPECT_EQ(ReadFile("in.sig"), FromHex("72730136 00000800 00000008"));
  // The delta holds the same header as an empty input's delta but lacks the final byte that a
  // finished delta ends with.
  EXPECT_EQ(ReadFile("in.delta"), FromHex("72730236"));
  EXPECT_STREQ(r.hash.c_str_utf8(), "unchanged");
}

TEST_F(FileReaderTest, TwoHandlersFailingInOneStepBothReport) {
  WriteFile("in", RandomBytes(100, 5));
  SimpleFileReader reader;
  reader.setFile(Path("in").c_str());
  // Both outputs sit in a folder that does not exist, so both fail to open during the same step.
  reader.setCopyFile(Path("missing/copy").c_str());
  reader.setSignature(Path("missing/sig").c_str(), 2048, 8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader.readFile(), FileReader::ERROR_HANDLER_CALL);
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t first = err.find("CreateFile: Error Code 2");
  ASSERT_NE(first, std::string::npos) << err;
  // Searching again past the first match requires a second CreateFile error. A failure of one
  // handler must not hide the other's report.
  EXPECT_NE(err.find("CreateFile: Error Code 2", first + 1), std::string::npos) << err;
}

TEST_F(FileReaderTest, OutputsOnAFullDevice) {
  WriteFile("in", RandomBytes(5000, 6));
  // The signature and delta of the input are made beforehand; the delta and patch cases below need
  // them as their inputs.
  ASSERT_EQ(deltatest::ReadSimple(Path("in"), Path("in.sig")), 0);
  deltatest::RdiffDelta(Path("in.sig"), Path("in"), Path("in.delta"));
  const std::string full = "/dev/full";
  const struct {
    const char* name;
    std::function<int()> run;
    int result;
  } cases[] = {
      {"copy",
       [&] {
         SimpleFileReader r;
         r.setFile(Path("in").c_str());
         r.setCopyFile(full.c_str());
         return r.readFile();
       },
       FileReader::ERROR_HANDLER_CALL},
      {"signature", [&] { return deltatest::ReadSimple(Path("in"), full); }, FileReader::ERROR_HANDLER_CALL},
      {"delta", [&] { return deltatest::ReadSimple(Path("in"), "", full, Path("in.sig")); },
       FileReader::ERROR_HANDLER_CALL},
      {"rebuilt file", [&] { return deltatest::Patch(Path("in.delta"), Path("in"), full); },
       FileReader::ERROR_HANDLER_CALL},
      {"reverse delta",
       [&] { return deltatest::Patch(Path("in.delta"), Path("in"), Path("out"), nullptr, "", full); },
       FileReader::ERROR_SYSTEM_CALL},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.run(), c.result) << c.name;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error Code 28\n"), std::string::npos) << c.name;
  }
}

TEST_F(FileReaderTest, AFullDiskIsToldApartFromOtherFailures) {
  // The caller must tell a full disk (no input is at fault, and no other
  // input fares better until room is made) from a bad delta or a missing
  // folder. More than a chunk: the signature then runs on a lane of its own.
  WriteFile("in", RandomBytes(3u << 20, 10));
  ASSERT_EQ(deltatest::ReadSimple(Path("in"), Path("in.sig")), 0);
  deltatest::RdiffDelta(Path("in.sig"), Path("in"), Path("in.delta"));
  WriteFile("bad.delta", FromHex("72730236 ff"));
  const std::string full = "/dev/full";
  const struct {
    const char* name;
    std::string in;    // a delta on "in" when it ends in ".delta", else a plain input
    std::string copy;  // the copy or rebuilt file
    std::string sig;
    int result;
    // outputError must report the errno of the failing output: ENOSPC for /dev/full, ENOENT for a
    // missing folder, and 0 both for a malformed delta and for success.
    int error;  // outputError()
  } cases[] = {
      {"copy on a full disk", "in", full, Path("out.sig"), FileReader::ERROR_HANDLER_CALL, ENOSPC},
      {"signature on a full disk", "in", Path("out"), full, FileReader::ERROR_HANDLER_CALL, ENOSPC},
      {"rebuilt file on a full disk", "in.delta", full, Path("out.sig"), FileReader::ERROR_HANDLER_CALL, ENOSPC},
      {"signature of a rebuild on a full disk", "in.delta", Path("out"), full, FileReader::ERROR_HANDLER_CALL,
       ENOSPC},
      {"missing folder", "in", Path("missing/out"), Path("out.sig"), FileReader::ERROR_HANDLER_CALL, ENOENT},
      {"bad delta", "bad.delta", Path("out"), Path("out.sig"), FileReader::ERROR_FILE_FORMAT, 0},
      {"done", "in.delta", Path("out"), Path("out.sig"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FileReader> reader;
    // The length check must hold before compare: "in.delta" has 8 characters, so its last 6 are
    // compared, while "in" is too short and takes the plain reader.
    if (c.in.size() > 6 && c.in.compare(c.in.size() - 6, 6, ".delta") == 0) {
      auto r = std::make_unique<DeltaFileReader>();
      // The second path is the basis the delta is applied to, so the copy field here names the
      // rebuilt file.
      r->setFile(Path(c.in).c_str(), Path("in").c_str());
      r->setNewFile(c.copy.c_str());
      r->setSignature(c.sig.c_str(), 2048, 8);
      reader = std::move(r);
    } else {
      auto r = std::make_unique<SimpleFileReader>();
      r->setFile(Path(c.in).c_str());
      r->setCopyFile(c.copy.c_str());
      r->setSignature(c.sig.c_str(), 2048, 8);
      reader = std::move(r);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader->readFile(), c.result);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader->outputError(), c.error);
  }
}

TEST_F(FileReaderTest, FailureOfOnlyTheLastWriteIsReported) {
  // Only the final entry, the tail literal or the end command crosses the
  // limit: the reader must not report a finished output.
  WriteFile("in", RandomBytes(100, 7));
  WriteFile("basis", RandomBytes(5000, 8));
  ASSERT_EQ(deltatest::ReadSimple(Path("basis"), Path("basis.sig")), 0);
  WriteFile("empty", "");
  // A 100-byte delta built by hand on the 5000-byte basis. Rebuilding it gives the signature
  // handler a short input whose single entry falls on the limit.
  WriteFile("delta100", FromHex("72730236 41 64") + RandomBytes(100, 9) + FromHex("00"));
  const struct {
    const char* name;
    rlim_t limit;
    std::function<int()> run;
    size_t written;
  } cases[] = {
      {"signature entry", 12 + 1, [&] { return deltatest::ReadSimple(Path("in"), Path("out")); }, 13},
      {"delta tail literal", 4 + 1, [&] { return deltatest::ReadSimple(Path("in"), "", Path("out"), Path("basis.sig")); },
       5},
      {"delta end command", 4, [&] { return deltatest::ReadSimple(Path("empty"), "", Path("out"), Path("basis.sig")); },
       4},
      {"signature of a rebuilt file", 12 + 1,
       [&] {
         DeltaFileReader r;
         r.setFile(Path("delta100").c_str(), Path("basis").c_str());
         r.setSignature(Path("out").c_str(), 2048, 8);
         return r.readFile();
       },
       13},
      // A write cut short by the limit: the copy's byte count is checked.
      {"copy cut short", 1000,
       [&] {
         SimpleFileReader r;
         r.setFile(Path("basis").c_str());
         r.setCopyFile(Path("out").c_str());
         return r.readFile();
       },
       1000},
  };
  for (const auto& c : cases) {
    // Each case runs under a file-size limit of c.limit bytes, and every case must end in
    // ERROR_HANDLER_CALL.
    EXPECT_EQ(deltatest::ResultUnderFileSizeLimit(c.limit, c.run), FileReader::ERROR_HANDLER_CALL) << c.name;
    // The output must hold exactly the bytes written before the limit stopped it.
    EXPECT_EQ(ReadFile("out").size(), c.written) << c.name;
  }
}

}  // namespace
