// NotifyEventType: what the user interface is told when the worker's event
// in hand is done. The worker keeps one for the event in hand; the event
// tests (event_tests.h) set it when they hold an event back.
#ifndef WORKER_NOTIFY_EVENT_TYPE_H_
#define WORKER_NOTIFY_EVENT_TYPE_H_

enum NotifyEventType {
  NOTIFY_NONE = 0,
  NOTIFY_FILTERED = 1,
  NOTIFY_SERVER_MODIFY = 2,
  NOTIFY_SERVER_REMOVE = 3,
  NOTIFY_CLIENT_MODIFY = 4,
  NOTIFY_CLIENT_REMOVE = 5,
};

#endif  // WORKER_NOTIFY_EVENT_TYPE_H_
