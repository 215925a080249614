/*
 * Carries the results of asynchronous methods back to their callers, with guards against a second
 * completion and checks at the method boundary. A signal answers at once when no slot is connected
 * or the input is refused; otherwise the slot gets a wrapped callback that checks errors and
 * outputs against the declared definitions. Each continuation of a streamed result passes through
 * a new wrapper of the same kind. Wrappers keep the callback in a shared holder, so all copies of
 * one wrapper see when it has been used up.
 */
#include "sorn/binding/Method.h"

#include "sorn/core/common/Log.h"
#include "sorn/core/l10n/LocaleSpec.h"
#include "sorn/core/provider/MethodChecks.h"

namespace Sorn::Binding::Detail {

// The exchange lets exactly one caller win, even when two race. The first call returns true, the
// second logs and returns false, and a third returns false silently.
bool Completion::Claim() {
  if (!done.exchange(true)) return true;
  if (!logged.exchange(true)) {
    constexpr unsigned kError = 4;
    static const auto logger = Log::MakeChannel("AsyncResult");
    SORN_LOG(logger.get(), kError)
        << "Result of " << (method.empty() ? "an unnamed method" : method)
        << " completed more than once; the later completion is ignored.";
  }
  return false;
}

}  // namespace Sorn::Binding::Detail

namespace Sorn::Provider {

MethodCallback WrapResultCb(MethodCallback cb) {
  auto held = std::make_shared<MethodCallback>(std::move(cb));
  return [held](Data::DataValuePtr output, ErrorValuePtr error, Progress progress,
                MethodContinuation continuation) {
    if (!*held) return;
    if (output || error) {
      // Emptied before the call, so a completion made from inside the callback finds nothing left
      // to invoke.
      MethodCallback taken = std::exchange(*held, MethodCallback{});
      taken(std::move(output), std::move(error), progress, std::move(continuation));
      return;
    }
    (*held)(nullptr, nullptr, progress, std::move(continuation));
  };
}

// Falls back to the default unless the activation has a non-empty localizer and a locale;
// CopyLocalization below takes both as they are, null included.
L10n::LocalizationContext SelectLocalization(const Core::AsyncActivation& activation) {
  const auto& localizer = activation.GetLocalizer();
  if (localizer && !localizer->IsEmpty() && activation.GetLocaleSpec()) {
    return L10n::LocalizationContext{localizer, activation.GetLocaleSpec()};
  }
  return L10n::MakeDefaultLocalizationContext();
}

L10n::LocalizationContext CopyLocalization(const Core::AsyncActivation& activation) {
  return L10n::LocalizationContext{activation.GetLocalizer(), activation.GetLocaleSpec()};
}

std::shared_ptr<AsyncApiMethodSignal> AsyncApiMethodSignal::Create(std::string name,
                                                                   Data::DataDefinitionPtr input,
                                                                   Data::DataDefinitionPtr output,
                                                                   ErrorDefinitionList errors,
                                                                   L10n::LocalizerPtr localizer) {
  // Shared ownership is required: MakeValidateResultWrapper calls shared_from_this.
  return std::make_shared<AsyncApiMethodSignal>(std::move(name), std::move(input),
                                                std::move(output), std::move(errors),
                                                std::move(localizer));
}

void AsyncApiMethodSignal::Invoke(Data::DataValuePtr input, Core::AsyncActivationPtr activation,
                                  Core::ResultCallback cb) {
  if (!slot_) {
    Core::InvokeResultCb(cb,
                         Core::MethodResult::CreateError(Data::MakeStdError(
                             StdErrors::kInternalServerError,
                             {MakeMessage("sorn.provider.method.signal.not.connected")})),
                         Progress::Final());
    return;
  }
  Core::MethodResultPtr refused;
  if (!ValidateMethodInput(name_, input_, input, refused)) {
    Core::InvokeResultCb(cb, refused, Progress::Final());
    return;
  }
  if (!activation) {
    // Every call carries one; a caller that has none still gets an answer.
    activation = Core::AsyncActivation::Create(std::make_shared<Core::ExecutionContext>());
  }
  // Set before the slot runs, so the implementation finds this method's localizer in the
  // activation, whichever one was there before.
  activation->SetLocalizer(localizer_);
  slot_(input, activation, MakeValidateResultWrapper(std::move(cb)));
}

MethodCallback AsyncApiMethodSignal::MakeValidateResultWrapper(Core::ResultCallback cb) {
  auto held = std::make_shared<Core::ResultCallback>(std::move(cb));
  // Holding self keeps the signal, and the definitions checked against, alive until the last copy
  // of the callback is gone.
  return [self = shared_from_this(), held](Data::DataValuePtr output, ErrorValuePtr error,
                                           Progress progress, MethodContinuation continuation) {
    const auto take = [&] { return std::exchange(*held, Core::ResultCallback{}); };
    // Errors are looked at first: if both an error and an output arrive, the output is dropped.
    if (error) {
      auto taken = take();
      Core::InvokeResultCb(taken, ValidateMethodError(self->name_, self->errors_, error), progress);
      return;
    }
    if (output) {
      Core::ResultContinuation upstream;
      if (continuation) {
        upstream = [self, continuation](std::shared_ptr<Core::AsyncApiResultCb> receiver) {
          // A null receiver is passed upstream as null instead of being wrapped, since there is no
          // callback to read from it.
          if (!receiver) {
            continuation(nullptr);
            return;
          }
          continuation(std::make_shared<MethodResultCb>(
              MethodResultCb{self->MakeValidateResultWrapper(receiver->callback)}));
        };
      }
      auto taken = take();
      Core::InvokeResultCb(taken, ValidateMethodOutput(self->name_, self->output_, output),
                           progress, std::move(upstream));
      return;
    }
    // With neither error nor output, progress decides: 100 of 100 ends the call without a value,
    // while 40 of 100 is only reported below and the callback stays in its holder for later calls.
    if (progress.current == progress.max) {
      auto taken = take();
      Core::InvokeResultCb(taken, std::make_shared<Core::MethodResult>(nullptr, nullptr, true),
                           progress);
      return;
    }
    Core::InvokeResultCb(*held, nullptr, progress);
  };
}

}  // namespace Sorn::Provider
