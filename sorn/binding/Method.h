#pragma once

// The method machinery of every bound service: the typed one-shot result
// holders through which implementations complete (Sorn::AsyncResult,
// Sorn::AsyncStreamResult), the method entry (AsyncApiMethodSignal) with its
// input, output and error checks, the dispatcher that reads the native input
// and calls the implementation (AsyncApiMethodFilter), the result filter that
// converts the native result (AsyncApiMethodResultFilter), and the binder
// that makes an interface of a service's methods (Sorn::Binding::BindService).
//
// One call: the signal validates the input strictly and calls its slot, the
// dispatcher; the implementation completes its AsyncResult, maybe later and
// on another thread; the result filter converts the result, the signal's
// wrapper checks it against the method's definitions, and the provider's
// callback gets the MethodResult. Nothing here takes a lock: everything a
// completion touches was captured by shared pointer.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sorn/binding/detail/Adapters.h"
#include "sorn/core/call/AsyncActivation.h"
#include "sorn/core/call/InterfaceIdentifier.h"
#include "sorn/core/call/MethodResult.h"
#include "sorn/core/l10n/Localizer.h"
#include "sorn/core/l10n/NativeError.h"
#include "sorn/core/provider/AsyncApiInterface.h"
#include "sorn/core/provider/AsyncApiMethod.h"
#include "sorn/core/provider/LockFreeAsyncApiInterface.h"
#include "sorn/core/provider/OperationInput.h"
#include "sorn/core/provider/StdErrorNames.h"

namespace Sorn::Binding::Detail {

// What the copies of one result holder share: whether it completed, and the
// method it answers for (named in the log line of a second completion).
struct Completion {
  explicit Completion(std::string methodText) : method(std::move(methodText)) {}
  // True for the first final completion only. A later one is a bug in the
  // service: it is ignored and logged once at error level, so the first
  // result stands and nothing else is disturbed.
  bool Claim();

  std::string method;
  std::atomic<bool> done{false};
  std::atomic<bool> logged{false};
};

}  // namespace Sorn::Binding::Detail

namespace Sorn {

using ErrorValuePtr = std::shared_ptr<const Data::ErrorValue>;

// The typed result of one call of a service operation. Copies share one
// completion: the first call with a value, an error or complete progress is
// delivered; progress-only calls pass through as they come.
template <typename T>
class AsyncResult {
 public:
  using ThreeArgCb = std::function<void(std::optional<T>, ErrorValuePtr, Progress)>;
  using FourArgCb = std::function<void(std::optional<T>, ErrorValuePtr,
                                       std::optional<Data::NativeError>, Progress)>;

  AsyncResult(ThreeArgCb three, FourArgCb four, std::string methodText = {})
      : state_(std::make_shared<State>(std::move(three), std::move(four), std::move(methodText))) {}

  void SetResult(T value) const {
    (*this)(std::optional<T>(std::move(value)), nullptr, std::nullopt, Progress::Final());
  }
  void SetError(ErrorValuePtr error) const {
    (*this)(std::nullopt, std::move(error), std::nullopt, Progress::Final());
  }
  void SetNativeError(Data::NativeError error) const {
    (*this)(std::nullopt, nullptr, std::move(error), Progress::Final());
  }

  // The three-argument callable when it is set (the native error is not
  // passed on), else the four-argument one.
  void operator()(std::optional<T> value, ErrorValuePtr error,
                  std::optional<Data::NativeError> native, Progress progress) const {
    State& state = *state_;
    if (!value && !error && !native && progress.current != progress.max) {
      Deliver(state.three, state.four, std::move(value), std::move(error), std::move(native),
              progress);
      return;
    }
    if (!state.completion.Claim()) return;
    ThreeArgCb three = std::move(state.three);
    FourArgCb four = std::move(state.four);
    Deliver(three, four, std::move(value), std::move(error), std::move(native), progress);
  }

 private:
  struct State {
    State(ThreeArgCb t, FourArgCb f, std::string method)
        : three(std::move(t)), four(std::move(f)), completion(std::move(method)) {}
    ThreeArgCb three;
    FourArgCb four;
    Binding::Detail::Completion completion;
  };

  static void Deliver(const ThreeArgCb& three, const FourArgCb& four, std::optional<T> value,
                      ErrorValuePtr error, std::optional<Data::NativeError> native,
                      Progress progress) {
    if (three) {
      three(std::move(value), std::move(error), progress);
    } else {
      four(std::move(value), std::move(error), std::move(native), progress);
    }
  }

  std::shared_ptr<State> state_;
};

// One step of a streamed result: made shared, completed once like an
// AsyncResult, each completion carrying the implementation's continuation
// that accepts the holder of the next step (nothing ends the stream).
template <typename T>
class AsyncStreamResult {
 public:
  using Next = std::function<void(OptionalPtr<AsyncStreamResult<T>>)>;
  using FourArgCb = std::function<void(std::optional<T>, ErrorValuePtr, Progress, Next)>;
  using FiveArgCb = std::function<void(std::optional<T>, ErrorValuePtr,
                                       std::optional<Data::NativeError>, Progress, Next)>;

  AsyncStreamResult(FourArgCb four, FiveArgCb five, std::string methodText)
      : four_(std::move(four)), five_(std::move(five)), completion_(std::move(methodText)) {}
  static std::shared_ptr<AsyncStreamResult> Create(FourArgCb four, FiveArgCb five,
                                                   std::string methodText = {}) {
    return std::make_shared<AsyncStreamResult>(std::move(four), std::move(five),
                                               std::move(methodText));
  }

  // A result; `next` is called with the holder of the following one.
  void SetResult(T value, Next next = {}) {
    (*this)(std::optional<T>(std::move(value)), nullptr, std::nullopt, Progress::Final(),
            std::move(next));
  }
  void SetError(ErrorValuePtr error) {
    (*this)(std::nullopt, std::move(error), std::nullopt, Progress::Final(), {});
  }

  void operator()(std::optional<T> value, ErrorValuePtr error,
                  std::optional<Data::NativeError> native, Progress progress, Next next) {
    if (!value && !error && !native && progress.current != progress.max) {
      Deliver(four_, five_, std::move(value), std::move(error), std::move(native), progress,
              std::move(next));
      return;
    }
    if (!completion_.Claim()) return;
    FourArgCb four = std::move(four_);
    FiveArgCb five = std::move(five_);
    Deliver(four, five, std::move(value), std::move(error), std::move(native), progress,
            std::move(next));
  }

 private:
  static void Deliver(const FourArgCb& four, const FiveArgCb& five, std::optional<T> value,
                      ErrorValuePtr error, std::optional<Data::NativeError> native,
                      Progress progress, Next next) {
    if (four) {
      four(std::move(value), std::move(error), progress, std::move(next));
    } else {
      five(std::move(value), std::move(error), std::move(native), progress, std::move(next));
    }
  }

  FourArgCb four_;
  FiveArgCb five_;
  Binding::Detail::Completion completion_;
};

}  // namespace Sorn

namespace Sorn::Provider {

// The method-level result callback: (output or null, error or null, progress,
// continuation). The continuation is set only on a result of a stream; it
// takes the callback holder of the next result.
struct MethodResultCb;
using MethodContinuation = std::function<void(std::shared_ptr<MethodResultCb>)>;
using MethodCallback =
    std::function<void(Data::DataValuePtr, ErrorValuePtr, Progress, MethodContinuation)>;
struct MethodResultCb {
  MethodCallback callback;
};

// Forwards every call to cb and lets it go after a call that carried an
// output or an error, so each step is answered once.
MethodCallback WrapResultCb(MethodCallback cb);

// The activation's localizer and locale when the localizer is set and not
// empty and a locale is present; else the default pair.
L10n::LocalizationContext SelectLocalization(const Core::AsyncActivation& activation);
// The activation's localizer and locale as they are.
L10n::LocalizationContext CopyLocalization(const Core::AsyncActivation& activation);

// The method entry of a bound operation. Immutable once its slot is filled
// (by the method builder, before the signal goes into an interface).
class AsyncApiMethodSignal final : public AsyncApiMethod,
                                   public std::enable_shared_from_this<AsyncApiMethodSignal> {
 public:
  using Slot = std::function<void(const Data::DataValuePtr& input,
                                  const Core::AsyncActivationPtr& activation, MethodCallback cb)>;

  AsyncApiMethodSignal(std::string name, Data::DataDefinitionPtr input,
                       Data::DataDefinitionPtr output, ErrorDefinitionList errors,
                       L10n::LocalizerPtr localizer)
      : name_(std::move(name)),
        input_(std::move(input)),
        output_(std::move(output)),
        errors_(std::move(errors)),
        localizer_(std::move(localizer)) {}

  static std::shared_ptr<AsyncApiMethodSignal> Create(std::string name,
                                                      Data::DataDefinitionPtr input,
                                                      Data::DataDefinitionPtr output,
                                                      ErrorDefinitionList errors,
                                                      L10n::LocalizerPtr localizer);

  Slot& GetSlot() { return slot_; }

  const std::string& GetName() const override { return name_; }
  Data::DataDefinitionPtr GetInputDefinition() const override { return input_; }
  Data::DataDefinitionPtr GetOutputDefinition() const override { return output_; }
  const ErrorDefinitionList& GetErrorDefinitions() const override { return errors_; }

  // Strict input check, the signal's localizer into the activation, then the
  // slot with a callback that checks what comes back.
  void Invoke(Data::DataValuePtr input, Core::AsyncActivationPtr activation,
              Core::ResultCallback cb) override;

  // The method-level callback of one call, checking every result against
  // the definitions before it reaches `cb`.
  MethodCallback MakeValidateResultWrapper(Core::ResultCallback cb);

 private:
  std::string name_;
  Data::DataDefinitionPtr input_;
  Data::DataDefinitionPtr output_;
  ErrorDefinitionList errors_;
  Slot slot_;
  L10n::LocalizerPtr localizer_;
};

// Converts the native result of one call (or of one stream step) and hands
// it to the method-level callback, once.
template <typename R>
class AsyncApiMethodResultFilter {
 public:
  AsyncApiMethodResultFilter(MethodCallback cb, Core::AsyncActivationPtr activation,
                             std::string methodText)
      : cb_(std::make_shared<MethodCallback>(std::move(cb))),
        activation_(std::move(activation)),
        method_(std::move(methodText)) {}

  void operator()(std::optional<R> value, ErrorValuePtr error,
                  std::optional<Data::NativeError> native, Progress progress,
                  typename AsyncStreamResult<R>::Next next = {}) const {
    const auto resolved = ResolveResultError(error, native, SelectLocalization(*activation_));
    if (resolved) {
      Take()(nullptr, resolved, progress, {});
      return;
    }
    if (!value) {
      if (*cb_) (*cb_)(nullptr, nullptr, progress, {});
      return;
    }
    Data::DataValuePtr output;
    BaseMessageList messages;
    const auto localization = CopyLocalization(*activation_);
    if (!Binding::ToValue(*value, output, messages,
                          {localization.localizer, localization.localeSpec})) {
      // The conversion messages describe our own fault: not for the caller.
      Take()(nullptr, Data::ErrorValue::Create(StdErrors::kInternalServerError), progress, {});
      return;
    }
    MethodContinuation downstream;
    if (next) {
      downstream = [next, activation = activation_,
                    method = method_](std::shared_ptr<MethodResultCb> receiver) {
        if (!receiver) {
          next(nullptr);
          return;
        }
        next(AsyncStreamResult<R>::Create(
            {}, AsyncApiMethodResultFilter(receiver->callback, activation, method), method));
      };
    }
    Take()(std::move(output), nullptr, progress, std::move(downstream));
  }

 private:
  MethodCallback Take() const {
    MethodCallback taken = std::exchange(*cb_, MethodCallback{});
    if (!taken) taken = [](Data::DataValuePtr, ErrorValuePtr, Progress, MethodContinuation) {};
    return taken;
  }

  std::shared_ptr<MethodCallback> cb_;
  Core::AsyncActivationPtr activation_;
  std::string method_;
};

}  // namespace Sorn::Provider

namespace Sorn::Binding {

// What a method table row binds: the method holder M and the member of the
// service interface that implements it.
template <typename M, typename Pmf>
struct MethodBinding {
  using Method = M;
  Pmf member;
};
template <typename M, typename Pmf>
constexpr MethodBinding<M, Pmf> Bind(Pmf member) {
  return MethodBinding<M, Pmf>{member};
}

template <typename M>
constexpr bool IsStreamed() {
  if constexpr (requires { M::kStreamed; }) {
    return M::kStreamed;
  } else {
    return false;
  }
}

template <typename M>
const std::string& MethodTextOf() {
  static const std::string text = MethodText(M::kDecl);
  return text;
}

// The structure members of a method input that the input check visits.
template <typename T>
bool CheckNested(const T& member, BaseMessageList& messages) {
  if constexpr (SharedTraits<T>::value) {
    return member && CheckNested(*member, messages);
  } else if constexpr (OptionalPtrTraits<T>::value) {
    return !member || CheckNested(*member, messages);
  } else if constexpr (OptionalTraits<T>::value) {
    return !member || CheckNested(*member, messages);
  } else if constexpr (ListTraits<T>::value) {
    for (const auto& element : member) {
      if (!CheckNested(element, messages)) return false;
    }
    return true;
  } else if constexpr (Structure<T>) {
    return CheckExtraFields(member, true, messages);
  } else {
    return true;
  }
}

// The method's input check: undeclared fields of the input itself, then of
// the structures its members hold (one level).
template <typename M>
bool CheckInput(const typename M::Input& input, bool flag, BaseMessageList& messages) {
  const auto fail = [&] {
    messages.insert(messages.begin(), MakeMessage("sorn.invoke.invalid.input", MethodTextOf<M>()));
    return false;
  };
  if (flag && input.unknownFields) {
    CheckExtraFields(input, true, messages);
    return fail();
  }
  bool ok = true;
  std::apply(
      [&](const auto&... field) {
        ((ok = ok && CheckNested(input.*(field.member), messages)), ...);
      },
      M::Input::Fields());
  return ok ? true : fail();
}

template <typename M>
constexpr bool HasParameters() {
  return !std::is_same_v<typename M::Input, Sorn::OperationInput>;
}

template <typename M>
Provider::ErrorDefinitionList ErrorDefinitionsOf() {
  Provider::ErrorDefinitionList out;
  if constexpr (requires { typename M::Errors; }) {
    std::apply(
        [&](auto... error) {
          (out.push_back(std::static_pointer_cast<const Data::ErrorDefinition>(
               DefinitionOf<decltype(error)>())),
           ...);
        },
        typename M::Errors{});
  }
  return out;
}

template <typename M>
Data::DataDefinitionPtr InputDefinitionOf() {
  if constexpr (HasParameters<M>()) {
    return DefinitionOf<typename M::Input>();
  } else {
    return Sorn::OperationInput::GetDefinition();
  }
}

// The dispatcher in a signal's slot: reads the native input, checks it and
// calls the implementation with a result holder whose result filter answers
// `cb`.
template <typename M, typename Interface, typename Pmf>
class AsyncApiMethodFilter {
 public:
  using Result = typename M::Result;

  AsyncApiMethodFilter(Pmf member, std::shared_ptr<Interface> impl)
      : member_(member), impl_(std::move(impl)) {}

  void operator()(const Data::DataValuePtr& value, const Core::AsyncActivationPtr& activation,
                  Provider::MethodCallback cb) const {
    typename M::Input input{};
    BaseMessageList messages;
    bool ok = false;
    if constexpr (HasParameters<M>()) {
      ok = FromValue(value, input, messages) && CheckInput<M>(input, true, messages);
    } else {
      ok = Sorn::OperationInput::FromValue(value, input, messages);
    }
    if (!ok) {
      cb(nullptr, Data::MakeStdError(Provider::StdErrors::kInvalidArgument, messages),
         Progress::Final(), {});
      return;
    }
    Provider::AsyncApiMethodResultFilter<Result> filter(std::move(cb), activation,
                                                        MethodTextOf<M>());
    if constexpr (IsStreamed<M>()) {
      auto result = AsyncStreamResult<Result>::Create({}, std::move(filter), MethodTextOf<M>());
      Call(input, activation, result);
    } else {
      const AsyncResult<Result> result({}, std::move(filter), MethodTextOf<M>());
      Call(input, activation, result);
    }
  }

 private:
  template <typename Holder>
  void Call(const typename M::Input& input, const Core::AsyncActivationPtr& activation,
            const Holder& result) const {
    Interface& impl = *impl_;
    if constexpr (HasParameters<M>()) {
      std::apply(
          [&](const auto&... field) {
            (impl.*member_)(input.*(field.member)..., activation, result);
          },
          M::Input::Fields());
    } else {
      (impl.*member_)(activation, result);
    }
  }

  Pmf member_;
  std::shared_ptr<Interface> impl_;
};

// The method builder: definitions, signal, dispatcher in its slot.
template <typename M, typename Interface, typename Pmf>
Provider::AsyncApiMethodPtr BuildMethod(Pmf member, const std::shared_ptr<Interface>& impl,
                                        const L10n::LocalizerPtr& localizer) {
  auto errors = ErrorDefinitionsOf<M>();
  auto output = DefinitionOf<typename M::Result>();
  auto input = InputDefinitionOf<M>();
  auto signal = Provider::AsyncApiMethodSignal::Create(
      MethodName(M::kDecl), std::move(input), std::move(output), std::move(errors), localizer);
  signal->GetSlot() = AsyncApiMethodFilter<M, Interface, Pmf>(member, impl);
  return signal;
}

// The interface of a service: its id, and one method per row of
// Svc::Methods() in order. Without a localizer the default one is made.
template <typename Svc>
std::shared_ptr<const Provider::AsyncApiInterface> BindService(
    const std::shared_ptr<typename Svc::AsyncServiceInterface>& impl,
    L10n::LocalizerPtr localizer = nullptr) {
  if (!localizer) localizer = L10n::LocalizerHelpers::MakeDefaultLocalizer();
  std::vector<Provider::AsyncApiMethodPtr> methods;
  std::apply(
      [&](const auto&... row) {
        (methods.push_back(BuildMethod<typename std::decay_t<decltype(row)>::Method>(
             row.member, impl, localizer)),
         ...);
      },
      Svc::Methods());
  return Provider::LockFreeAsyncApiInterface::Create(
      Core::InterfaceIdentifier::Create(ServiceId(Svc::kDecl)), methods);
}

}  // namespace Sorn::Binding
