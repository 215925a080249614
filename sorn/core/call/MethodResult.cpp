/*
 * Makes the outcome objects of a call and delivers them through a callback, which survives
 * progress reports but is used up by the final result.
 */
#include "sorn/core/call/MethodResult.h"

namespace Sorn::Core {

std::shared_ptr<const MethodResult> MethodResult::CreateOutput(
    std::shared_ptr<const Data::DataValue> value) {
  return std::make_shared<const MethodResult>(std::move(value), nullptr, false);
}

std::shared_ptr<const MethodResult> MethodResult::CreateError(
    std::shared_ptr<const Data::ErrorValue> error) {
  return std::make_shared<const MethodResult>(nullptr, std::move(error), true);
}

std::shared_ptr<const MethodResult> MethodResult::CreateKeptOutput(
    std::shared_ptr<const Data::DataValue> value, std::shared_ptr<KeptTexts> texts) {
  // Held as non-const at first because the texts are set after construction; the return converts
  // it to a pointer to const.
  auto result = std::make_shared<MethodResult>(std::move(value), nullptr, false);
  result->keptTexts_ = std::move(texts);
  return result;
}

void InvokeResultCb(ResultCallback& cb, MethodResultPtr result, Progress progress,
                    ResultContinuation continuation) {
  if (!cb) {
    return;
  }
  if (!result) {
    // Progress leaves cb in place, since a later result still has to go through it.
    cb(nullptr, progress, std::move(continuation));
    return;
  }
  ResultCallback once = std::move(cb);
  // A moved-from std::function has an unspecified state, so cb is emptied explicitly; a re-entrant
  // call then stops at the check above.
  cb = nullptr;
  once(std::move(result), progress, std::move(continuation));
}

}  // namespace Sorn::Core
