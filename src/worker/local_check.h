// LocalCheck: what a look at the local side finds against the records.
#ifndef WORKER_LOCAL_CHECK_H_
#define WORKER_LOCAL_CHECK_H_

enum class LocalCheck {
  kAsRecorded,  // as its records describe it
  kModified,    // differs from its records
  // Undecided: a content check that had to decide was broken off by the
  // abort word. Neither answer may be acted on: the caller gives its event
  // back (ERR_INT), or a scan stops at its next step, and it is judged
  // again.
  kUnknown,
};

#endif  // WORKER_LOCAL_CHECK_H_
