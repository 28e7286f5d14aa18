/*
 * Runs one pass over a byte stream through the attached handlers. begin, update, wait and end call
 * each attached handler in a fixed order, and fold the results into 0 or ERROR_HANDLER_CALL.
 * update counts the bytes of the pass, and once more than one chunk has gone through it starts the
 * lanes. From then on the MD4 and signature steps are posted to their lanes and run beside the
 * copy and delta steps on this thread, and wait joins them. A handler whose lane could not start
 * is still called directly, so the outputs do not depend on which thread ran a step.
 */
#include "delta/file_reader.h"

namespace {

// Lanes start once a pass has streamed more than this: a file of one chunk
// is done before a thread would have started.
constexpr uint64_t kLanesFrom = FileReader::CHUNK_SIZE;

// Adapts MD4HashHandler::update to the lane's Step signature; the handler comes back through the
// lane's untyped target pointer.
int Md4Step(void* handler, const void* data, unsigned len) {
  return static_cast<MD4HashHandler*>(handler)->update(data, len);
}

int SignatureStep(void* handler, const void* data, unsigned len) {
  return static_cast<SignatureHandler*>(handler)->update(data, len);
}

}  // namespace

FileReader::FileReader() = default;

FileReader::~FileReader() {
  // The lanes first: a step still running uses its handler.
  md4_lane.reset();
  signature_lane.reset();
  copy_handler.reset();
  md4_hash_handler.reset();
  delta_handler.reset();
  signature_handler.reset();
}

// When both outputs failed, the copy's errno wins over the signature's.
int FileReader::outputError() const {
  if (copy_handler && copy_handler->error != 0) return copy_handler->error;
  if (signature_handler && signature_handler->error != 0) return signature_handler->error;
  return 0;
}

void FileReader::setCopyHandler(ustring const& path) { copy_handler = std::make_unique<CopyHandler>(path); }

void FileReader::setMD4HashHandler(ustring& out) {
  md4_hash_handler = std::make_unique<MD4HashHandler>();
  md4_hash_handler->setResultString(out);
}

void FileReader::setSignatureHandler(ustring const& path, unsigned block_size, unsigned hash_size) {
  signature_handler = std::make_unique<SignatureHandler>(path);
  signature_handler->setBlockSize(block_size);
  signature_handler->setHashSize(hash_size);
}

void FileReader::setDeltaHandler(ustring const& delta_path, ustring const& signature_path) {
  delta_handler = std::make_unique<DeltaHandler>(delta_path, signature_path);
}

// Example: with only the MD4 and the signature attached, own_work is false, so the MD4 gets a lane
// and the signature stays here, and both threads have work. With the MD4 alone, no lane starts,
// since this thread would only wait for it.
void FileReader::startLanes() {
  lanes_started = true;
  // The reader's thread keeps the copy and the delta, and the signature
  // when nothing else is left to it.
  const bool own_work = copy_handler || delta_handler;
  // A lane that cannot start leaves its handler to this thread (update).
  if (md4_hash_handler && (own_work || signature_handler)) md4_lane = HandlerLane::Start();
  // The signature gets a lane only when a copy or delta keeps this thread busy meanwhile.
  if (signature_handler && own_work) signature_lane = HandlerLane::Start();
}

int FileReader::begin() {
  // Only the byte count restarts; lanes_started is left as it is, so lanes from an earlier pass
  // stay in use.
  streamed = 0;
  bool failed = false;
  if (copy_handler && copy_handler->begin() < 0) failed = true;
  if (delta_handler && delta_handler->begin() < 0) failed = true;
  if (signature_handler && signature_handler->begin() < 0) failed = true;
  if (md4_hash_handler && md4_hash_handler->begin() < 0) failed = true;
  return failed ? ERROR_HANDLER_CALL : 0;
}

int FileReader::update(void const* data, unsigned len) {
  streamed += len;
  // Example: with CHUNK_SIZE 0x100000, a first full chunk leaves streamed equal to the threshold,
  // not above it. The lanes therefore start on the second chunk's update, before that chunk is
  // posted.
  if (!lanes_started && streamed > kLanesFrom) startLanes();
  // Posted before the direct calls, so that the lane's step runs while this thread works through
  // the copy, the delta and any handler left to it.
  if (md4_lane) md4_lane->Post(Md4Step, md4_hash_handler.get(), data, len);
  if (signature_lane) signature_lane->Post(SignatureStep, signature_handler.get(), data, len);
  bool failed = false;
  if (copy_handler && copy_handler->update(data, len) < 0) failed = true;
  if (delta_handler && delta_handler->update(data, len) < 0) failed = true;
  // A handler on a lane must not also be fed here, or its blocks would be processed twice.
  if (signature_handler && !signature_lane && signature_handler->update(data, len) < 0) failed = true;
  if (md4_hash_handler && !md4_lane && md4_hash_handler->update(data, len) < 0) failed = true;
  return failed ? ERROR_HANDLER_CALL : 0;
}

int FileReader::wait() {
  bool failed = false;
  if (copy_handler && copy_handler->wait() < 0) failed = true;
  if (delta_handler && delta_handler->wait() < 0) failed = true;
  // The lanes are joined before signature_handler->wait(): the lane's step started the signature's
  // append, and wait completes it and reads what the step left.
  if (md4_lane && md4_lane->Join() < 0) failed = true;
  if (signature_lane && signature_lane->Join() < 0) failed = true;
  if (signature_handler && signature_handler->wait() < 0) failed = true;
  return failed ? ERROR_HANDLER_CALL : 0;
}

// Calls every handler directly; the caller's last wait has joined the lanes, so the final writes
// come after every posted step.
int FileReader::end(bool complete) {
  bool failed = false;
  if (copy_handler && copy_handler->end() < 0) failed = true;
  if (delta_handler && delta_handler->end(complete) < 0) failed = true;
  if (signature_handler && signature_handler->end(complete) < 0) failed = true;
  if (md4_hash_handler && md4_hash_handler->end(complete) < 0) failed = true;
  return failed ? ERROR_HANDLER_CALL : 0;
}
