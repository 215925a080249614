#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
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
    int severity = -1;
    std::string channel;
    std::string message;
  };

  LogCapture() : state_(std::make_shared<State>()) {
    sink_ = boost::make_shared<Sink>(boost::make_shared<Backend>(state_));
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    // A thread that was logging as the capture went may still hold the sink
    // and hand it a record, and its release of the sink runs in the logging
    // library, which the thread sanitizer does not see. The sink and its
    // (emptied) lines are therefore kept for the rest of the program: a late
    // record lands in live memory and the sink is never destroyed under
    // another thread's hands.
    {
      std::lock_guard lock(state_->mutex);
      std::vector<Line>().swap(state_->lines);
    }
    static auto* const kept = new Kept();
    std::lock_guard lock(kept->mutex);
    kept->sinks.push_back(std::move(sink_));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines(const std::string& channel) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Line> out;
    for (const auto& line : state_->lines) {
      if (line.channel == channel) {
        out.push_back(line);
      }
    }
    return out;
  }

  bool WaitFor(const std::string& message,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
      for (const auto& line : state_->lines) {
        if (line.message == message) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  // What the sink fills; shared with it, as it may outlive the capture.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Line> lines;
  };

  class Backend
      : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
   public:
    explicit Backend(std::shared_ptr<State> state) : state_(std::move(state)) {}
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
      std::lock_guard lock(state_->mutex);
      state_->lines.push_back(std::move(line));
      state_->changed.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;
  struct Kept {
    std::mutex mutex;
    std::vector<boost::shared_ptr<Sink>> sinks;
  };

  std::shared_ptr<State> state_;
  boost::shared_ptr<Sink> sink_;
};
