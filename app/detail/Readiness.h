#pragma once

#include <atomic>

// Tells the service manager that the service is up, once every part that
// takes traffic listens: the UDP intake, and the API when it is enabled.
// Under systemd (Type=notify) that is the "READY=1" notification; elsewhere
// ($NOTIFY_SOCKET unset) nothing happens. Any thread.
class Readiness {
 public:
  // parts: how many Arrived calls make the service ready.
  explicit Readiness(int parts) : pending_(parts) {}

  // One part listens; the last one sends the notification.
  void Arrived();
  // The service is stopping (after the first shutdown signal).
  static void Stopping();

 private:
  std::atomic<int> pending_;
};
