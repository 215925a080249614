#pragma once

// A framework logger for the HTTP tests that keeps every line, so a test can
// wait for one the server writes from its own thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sorn/core/common/Log.h"

namespace HttpTest {

// Collects the lines of the framework logger.
class RecordingLogger : public Sorn::Log::Logger {
 public:
  std::unique_ptr<Sorn::Log::LogRecord> Open(unsigned) override {
    return std::make_unique<Record>(*this);
  }

  bool WaitForLine(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(text) > 0; });
  }
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  std::size_t Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return CountLocked(text);
  }

 private:
  class Record : public Sorn::Log::LogRecord {
   public:
    explicit Record(RecordingLogger& owner) : owner_(owner) {}
    ~Record() override {
      std::lock_guard lock(owner_.mutex_);
      owner_.lines_.push_back(text_.str());
      owner_.changed_.notify_all();
    }
    std::ostream& Stream() override { return text_; }

   private:
    RecordingLogger& owner_;
    std::ostringstream text_;
  };

  std::size_t CountLocked(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace HttpTest
