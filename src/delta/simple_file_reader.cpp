#include "delta/simple_file_reader.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "delta/fd_io.h"

SimpleFileReader::SimpleFileReader() = default;
SimpleFileReader::~SimpleFileReader() = default;

void SimpleFileReader::setFile(ustring const& path) { file = path; }
void SimpleFileReader::setCopyFile(ustring const& path) { setCopyHandler(path); }
void SimpleFileReader::setHashString(ustring& out) { setMD4HashHandler(out); }
void SimpleFileReader::setSignature(ustring const& path, unsigned block_size, unsigned hash_size) {
  setSignatureHandler(path, block_size, hash_size);
}
void SimpleFileReader::setDelta(ustring const& delta_path, ustring const& signature_path) {
  setDeltaHandler(delta_path, signature_path);
}

namespace {

using Chunk = std::unique_ptr<unsigned char, decltype(&free)>;

// Fills the whole chunk unless the file ends: the delta's literal commands
// then follow the same boundaries however reads are cut. 0, or
// ERROR_SYSTEM_CALL.
int Fill(fd_t& in, unsigned char* chunk, unsigned& filled) {
  filled = 0;
  while (filled < FileReader::CHUNK_SIZE) {
    const int n = fd_read(in, chunk + filled, FileReader::CHUNK_SIZE - filled);
    if (n < 0) return FileReader::ERROR_SYSTEM_CALL;
    if (n == 0) break;
    filled += static_cast<unsigned>(n);
  }
  return 0;
}

}  // namespace

int SimpleFileReader::readFile() {
  if (file.empty()) return ERROR_ARGUMENT;
  int result = begin();
  fd_t in;
  Chunk chunk(nullptr, &free);
  Chunk next(nullptr, &free);  // the read-ahead, for files of more than a chunk
  unsigned filled = 0;
  bool complete = false;
  if (result == 0) {
    if (fd_open_read(file, in) != 0) {
      result = ERROR_SYSTEM_CALL;
    } else {
      chunk.reset(static_cast<unsigned char*>(malloc(CHUNK_SIZE)));
      result = chunk ? Fill(in, chunk.get(), filled) : ERROR_SYSTEM_CALL;
    }
  }
  while (result == 0) {
    if (aborted()) {
      result = ERROR_ABORT;
      break;
    }
    if (filled == 0) {
      complete = true;
      break;
    }
    const int updated = update(chunk.get(), filled);
    // After a whole chunk the next one is read while the handlers' lanes
    // work on this one; after a short one only the end is left to see.
    int read = 0;
    unsigned next_filled = 0;
    const bool ahead = filled == CHUNK_SIZE;
    if (ahead) {
      if (!next) next.reset(static_cast<unsigned char*>(malloc(CHUNK_SIZE)));
      read = next ? Fill(in, next.get(), next_filled) : ERROR_SYSTEM_CALL;
    }
    // wait() joins the writes of the handlers whose update succeeded even
    // when another one failed.
    if (wait() != 0 || updated != 0) {
      result = ERROR_HANDLER_CALL;
      break;
    }
    if (ahead) {
      result = read;
      std::swap(chunk, next);
      filled = next_filled;
    } else {
      result = Fill(in, chunk.get(), filled);
    }
  }
  result = combine(result, end(complete));
  fd_close(in);
  return result;
}
