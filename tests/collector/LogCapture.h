/*
 * Attaches a sink to the process-wide Boost.Log core and keeps a copy of what passes through it.
 * The sink's backend turns each record into a plain line, appends it to the owner's list under the
 * owner's mutex and wakes the waiters. Test threads read that list under the same mutex.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "collector/runtime/Logger.h"

// Collects every log record (any level, any thread) while it exists, so a
// test can assert on exact lines and wait for a line to appear.
class LogCapture {
 public:
  struct Line {
    // Stays -1 when the record carries no severity of type int.
    int severity = -1;
    std::string channel;
    std::string message;
  };

  LogCapture() {
    auto backend = boost::make_shared<Backend>(*this);
    sink_ = boost::make_shared<Sink>(backend);
    boost::log::core::get()->add_sink(sink_);
  }
  // The backend refers back to this object, so the sink must leave the core before the members go.
  // That reference also rules out copying.
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& line : lines_) {
      if (line.channel == channel) {
        out.push_back(line);
      }
    }
    return out;
  }

  bool WaitFor(const std::string& message,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The whole list is searched on every wake-up, so a line logged before the call is found at
    // once. The message must match in full, on any channel; false means the timeout passed.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.message == message) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  class Backend
      : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
   public:
    explicit Backend(LogCapture& owner) : owner_(owner) {}
    void consume(const boost::log::record_view& rec) {
      Line line;
      if (auto severity = boost::log::extract<int>("Severity", rec)) {
        line.severity = *severity;
      }
      if (auto channel = boost::log::extract<std::string>("Subsystem", rec)) {
        line.channel = *channel;
      }
      if (auto message = rec[boost::log::expressions::smessage]) {
        line.message = *message;
      }
      // Synchronized feeding only keeps consume calls apart from each other; this lock is what
      // keeps them apart from test threads reading the list.
      std::lock_guard lock(owner_.mutex_);
      owner_.lines_.push_back(std::move(line));
      owner_.changed_.notify_all();
    }

   private:
    LogCapture& owner_;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  boost::shared_ptr<Sink> sink_;
};
