// The download's body: a received delta applied to the local file, or a
// whole body, checked by MD4 against the version the server named, with the
// new content's signature made in the same read. A body that fails its check
// is weighed against the local file: unchanged (a bad body, counted), changed
// (kept under a conflict name), or already the server's version.
#include <cerrno>

#include "delta/delta_file_reader.h"
#include "delta/simple_file_reader.h"
#include "transport/error_code.h"
#include "worker/download.h"
#include "worker/worker_fs.h"
#include "worker/worker_log.h"

namespace {

using ull = unsigned long long;

// Whether a pass ended because an output it writes in the working folder
// (the new content, its signature) found the disk full: the body is not
// at fault, and no other body fares better until room is made.
bool OutputsFoundDiskFull(int rc, const FileReader& reader) {
  if (rc != FileReader::ERROR_HANDLER_CALL) return false;
  const int err = reader.outputError();
  return err == ENOSPC || err == EDQUOT;
}

}  // namespace

ErrorCode Download::HandleDownloadPatchError(const PObject& reply) {
  const FileIdentity looked_at = LocalState::StampOf(GetFullPath());
  FILE_INFO local;
  if (GetFilesystemInfo(local) < 0) return ERR_SYS;
  if (!local.isExist) {
    WORKER_LOG(L_ERR,
               "[ERROR] worker(%d): Worker (%d): HandleDownloadPatchError: Basis unchanged but cannot prepare file "
               "(basis removed)\n",
               GetId());
    return ERR_INT;
  }
  const DBFileInfo record = context_.database_record;
  const Verdict t = TestDownloadConflict(local, record, reply);
  if (t == Verdict::kUnreadable) return ERR_SYS;
  if (t == Verdict::kUnchanged) {
    WORKER_LOG(L_ERR,
               "[ERROR] worker(%d): Worker(%d): HandleDownloadPatchError: Basis unchanged but cannot prepare file "
               "(incorrect patch file)\n",
               GetId());
    ++env_.report.patch_err_count;
    return ERR_SYS;
  }
  if (t == Verdict::kAlreadyServer || t == Verdict::kVanished) return ERR_OK;
  WORKER_LOG(L_INFO, "[INFO] worker(%d): Worker (%d): HandleDownloadPatchError: Basis changed, try to resolve conflict\n",
             GetId());
  // Set aside, or changed since the test: either way the next attempt
  // finds the path as it is now.
  return SetAside(looked_at) == Aside::kFailed ? ERR_SYS : ERR_INT;
}

ErrorCode Download::PrepareDownloadFile(const PObject& reply, ustring& file, TempFile& signature) {
  const PObject& body = reply["file"];
  if (!reply.hasMember("file") || body["refer"].asBool()) {
    file = GetFullPath();
    return ERR_OK;
  }
  if (signature.create() != 0) {
    WORKER_LOG(L_ERR, "[ERROR] worker(%d): PrepareDownloadFile: failed to prepare temporary file\n");
    return ERR_SYS;
  }
  const uint64_t size = body["size"].asUInt64();
  ustring md4;
  if (body["is_delta"].asBool()) {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): PrepareDownloadFile: download patch file\n");
    ustring rebuilt;
    // Written by path: the working folder is checked real right before.
    if (Folders().Ensure() != 0 || FSMktemp(GetWorkingDirectory(), rebuilt) != 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): PrepareDownloadFile: failed to prepare temporary file\n");
      return ERR_SYS;
    }
    file = rebuilt;
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): new file will be generated at %s\n", rebuilt.c_str_utf8());
    DeltaFileReader reader;
    reader.setAbortFlag(&abort_flag_);
    reader.setFile(body["data"].asBinary().path, GetFullPath());
    reader.setNewFile(rebuilt);
    reader.setHashString(md4);
    reader.setSignature(signature.getPath(), 2048, 8);
    // A delta may repeat the basis without end; the server named the size.
    reader.setMaxOutputSize(size);
    env_.hooks.OnBeforeLocalBuild();
    const int rc = reader.readFile();
    if (OutputsFoundDiskFull(rc, reader)) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): PrepareDownloadFile: no room to rebuild '%s' (local disk is full)\n",
                 GetFullPath().c_str_utf8());
      return ERR_LOCAL_DISKFULL;
    }
    if (rc < 0) {
      WORKER_LOG(L_INFO, "[INFO] worker(%d): PrepareDownloadFile: Check basis file of (%s) after patching failure ...\n",
                 GetFullPath().c_str_utf8());
      const ErrorCode e = HandleDownloadPatchError(reply);
      if (e != ERR_OK) return e;
      WORKER_LOG(L_INFO, "[INFO] worker(%d): PrepareDownloadFile: basis file is the same as the new file...\n");
      (void)FSRemove(rebuilt, false);  // in the working folder; the local file is the content
      file = GetFullPath();
      return Local().SignLocal(signature);
    }
  } else {
    WORKER_LOG(L_DEBUG, "[DEBUG] worker(%d): PrepareDownloadFile: download whole file\n");
    file = body["data"].asBinary().path;
    FILE_INFO got;
    if (file.empty() || FSStat(file, got, false) != 0 || !got.isExist || got.size != size) {
      // A body of another length than announced is not the server's file.
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): Worker (%d): PrepareDownloadFile: body of %llu bytes, %llu announced\n",
                 GetId(), static_cast<ull>(got.size), static_cast<ull>(size));
      return ERR_SYS;
    }
    SimpleFileReader reader;
    reader.setAbortFlag(&abort_flag_);
    reader.setFile(file);
    reader.setHashString(md4);
    reader.setSignature(signature.getPath(), 2048, 8);
    const int rc = reader.readFile();
    if (OutputsFoundDiskFull(rc, reader)) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): PrepareDownloadFile: no room to sign '%s' (local disk is full)\n",
                 GetFullPath().c_str_utf8());
      return ERR_LOCAL_DISKFULL;
    }
    if (rc < 0) {
      WORKER_LOG(L_ERR, "[ERROR] worker(%d): PrepareDownloadFile: Failed to verify new file, try it again.\n");
      return ERR_SYS;
    }
  }
  if (md4 != body["hash"].asString()) {
    WORKER_LOG(L_INFO, "[INFO] worker(%d): PrepareDownloadFile: Check basis file of (%s) after incorrect patch file ...\n",
               GetFullPath().c_str_utf8());
    const ErrorCode e = HandleDownloadPatchError(reply);
    if (e != ERR_OK) return e;
    WORKER_LOG(L_INFO, "[INFO] worker(%d): PrepareDownloadFile: basis file is the same as the new file...\n");
    if (body["is_delta"].asBool()) (void)FSRemove(file, false);  // the rebuilt file, in the working folder
    file = GetFullPath();
    return Local().SignLocal(signature);
  }
  return ERR_OK;
}
