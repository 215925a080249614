#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Sorn::Data {
class DataValue;
class ErrorValue;
}  // namespace Sorn::Data

namespace Sorn {

// How far a call has got. A final result always comes with Final().
struct Progress {
  int64_t min = 0;
  int64_t max = 0;
  int64_t current = 0;

  static constexpr Progress Final() { return Progress{0, 1, 1}; }
};

}  // namespace Sorn

namespace Sorn::Core {

// The written texts of an output that never changes, one per form of the
// response writers, kept beside it (KeptAnswers.h) so that a repeated answer
// costs a copy of its text. Any thread.
class KeptTexts {
 public:
  enum Form { kTagged = 0, kClean = 1, kForms = 2 };
  virtual ~KeptTexts() = default;
  // The kept text of the output in `form`; when none is kept yet, the text
  // write() makes, kept when its keeper has room for it.
  virtual std::shared_ptr<const std::string> Text(Form form,
                                                  const std::function<std::string()>& write) = 0;
};

// The outcome of one call: an output value or an error value. Immutable;
// shared as pointer to const and readable from any thread.
class MethodResult {
 public:
  MethodResult(std::shared_ptr<const Data::DataValue> output,
               std::shared_ptr<const Data::ErrorValue> error, bool isError)
      : output_(std::move(output)), error_(std::move(error)), isError_(isError) {}
  virtual ~MethodResult() = default;

  static std::shared_ptr<const MethodResult> CreateOutput(
      std::shared_ptr<const Data::DataValue> value);
  static std::shared_ptr<const MethodResult> CreateError(
      std::shared_ptr<const Data::ErrorValue> error);
  // An output whose written texts `texts` keeps.
  static std::shared_ptr<const MethodResult> CreateKeptOutput(
      std::shared_ptr<const Data::DataValue> value, std::shared_ptr<KeptTexts> texts);

  const std::shared_ptr<const Data::DataValue>& GetOutput() const { return output_; }
  const std::shared_ptr<const Data::ErrorValue>& GetError() const { return error_; }
  bool IsError() const { return isError_; }
  // Null unless the output's texts are kept.
  const std::shared_ptr<KeptTexts>& GetKeptTexts() const { return keptTexts_; }

 private:
  std::shared_ptr<const Data::DataValue> output_;
  std::shared_ptr<const Data::ErrorValue> error_;
  bool isError_;
  std::shared_ptr<KeptTexts> keptTexts_;
};

using MethodResultPtr = std::shared_ptr<const MethodResult>;

struct AsyncApiResultCb;

// A producer of several results hands the receiver a continuation through which
// it supplies the callback for the next result; a final result comes with an
// empty continuation.
using ResultContinuation = std::function<void(std::shared_ptr<AsyncApiResultCb>)>;

// Every provider answers through one of these. A null result reports progress
// only (more results follow); a non-null result is final.
using ResultCallback = std::function<void(MethodResultPtr, Progress, ResultContinuation)>;

// Holder of a result callback, handed over through a continuation.
struct AsyncApiResultCb {
  ResultCallback callback;
};

// Calls cb. With a final (non-null) result the callback is moved out before the
// call and destroyed after it, so it can never run twice, not even when the
// callback re-enters its owner. An empty callback is not called.
void InvokeResultCb(ResultCallback& cb, MethodResultPtr result, Progress progress,
                    ResultContinuation continuation = {});

}  // namespace Sorn::Core
