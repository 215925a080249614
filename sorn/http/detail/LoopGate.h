#pragma once

// What a thread other than a listener's own may hold of the listener's loop.
//
// Work handed to another thread (an intake's decoder, the API's body reader,
// a call answered on another service's thread) must not own the connection
// it is for: when that thread lets go of it after the loop's owner has ended
// the loop and destroyed its io_context, the connection's socket and timers
// would be destroyed into services that no longer exist (a timer's
// destructor calling a freed deadline_timer_service). Such work carries a
// LoopTicket instead: whatever the ticket's holder does, the object is used
// on its loop and ends on its loop, or with the io_context's own pending
// handlers when the io_context ends first.
//
// The gate is the io_context's own: it closes when the io_context shuts
// down, before any of the io_context's services is destroyed, and lets go
// there of what tickets still held. After that a ticket does nothing.
//
// Any thread, unless told otherwise.

#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "sorn/core/common/Mutex.h"

namespace Sorn::Asio {

template <typename T>
class LoopTicket;

class LoopGate : public std::enable_shared_from_this<LoopGate> {
 public:
  // The gate of io's loop, made on first use.
  static std::shared_ptr<LoopGate> Of(boost::asio::io_context& io);

  explicit LoopGate(boost::asio::io_context& io) : io_(&io) {}

  // Runs fn on the loop. False once the io_context is ending: fn is then
  // destroyed here, so it must own nothing of the loop.
  bool Post(std::function<void()> fn);
  // True on the thread running the loop.
  bool OnLoop();

  // The loop's thread: holds the object for whoever holds the ticket (or a
  // copy of it) until the last copy goes, or until the io_context ends.
  template <typename T>
  LoopTicket<T> Lend(std::shared_ptr<T> object);

  // Objects held for tickets now (for checks).
  std::size_t Lent();

 private:
  template <typename T>
  friend class LoopTicket;

  class Keeper;

  struct Claim {
    Claim(std::shared_ptr<LoopGate> g, std::shared_ptr<void> o)
        : gate(std::move(g)), object(std::move(o)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { gate->Drop(*this); }

    const std::shared_ptr<LoopGate> gate;
    // Under the gate's lock (not annotated: the analysis cannot see that it
    // is gate->mutex_); null once the io_context ended.
    std::shared_ptr<void> object;
  };

  std::shared_ptr<Claim> Hold(std::shared_ptr<void> object);
  // The claim's object, null after the io_context ended.
  std::shared_ptr<void> ObjectOf(Claim& claim);
  // The last ticket of a claim went: its object goes on the loop.
  void Drop(Claim& claim);
  // The io_context is shutting down: nothing more is posted, and what is
  // held goes now (on the thread that destroys the io_context).
  void Close();

  Sorn::Mutex mutex_;
  boost::asio::io_context* io_ GUARDED_BY(mutex_);
  std::unordered_set<Claim*> claims_ GUARDED_BY(mutex_);
};

// A claim on an object that its loop keeps. Copies share one claim.
template <typename T>
class LoopTicket {
 public:
  // Runs fn with the object on the loop. Nothing once the io_context is
  // ending. fn must own nothing of the loop.
  void Post(std::function<void(const std::shared_ptr<T>&)> fn) const {
    claim_->gate->Post([claim = claim_, fn = std::move(fn)] { Run(*claim, fn); });
  }
  // The same, at once when called on the loop.
  template <typename Fn>
  void Dispatch(Fn&& fn) const {
    if (claim_->gate->OnLoop()) {
      Run(*claim_, fn);
      return;
    }
    Post(std::forward<Fn>(fn));
  }

 private:
  friend class LoopGate;
  explicit LoopTicket(std::shared_ptr<LoopGate::Claim> claim) : claim_(std::move(claim)) {}

  template <typename Fn>
  static void Run(LoopGate::Claim& claim, Fn& fn) {
    if (auto object = claim.gate->ObjectOf(claim)) fn(std::static_pointer_cast<T>(object));
  }

  std::shared_ptr<LoopGate::Claim> claim_;
};

template <typename T>
LoopTicket<T> LoopGate::Lend(std::shared_ptr<T> object) {
  return LoopTicket<T>(Hold(std::const_pointer_cast<std::remove_const_t<T>>(std::move(object))));
}

}  // namespace Sorn::Asio
