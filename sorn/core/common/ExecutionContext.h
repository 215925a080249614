#pragma once

#include <map>
#include <optional>
#include <string>

namespace Sorn::Core {

// A context entry: a value and an optional second value that, when present,
// is the one readers use (the HTTP layer puts header overrides there).
template <typename T>
struct Wrapped {
  T value{};
  std::optional<T> wrapped;

  // The value that counts: the second one when present, else the first.
  const T& Get() const { return wrapped ? *wrapped : value; }
  // Stores v as the value and drops any second value.
  Wrapped& operator=(T v) {
    value = std::move(v);
    wrapped.reset();
    return *this;
  }
};

// Application-context entry: a text with an optional second text.
using WrapT = Wrapped<std::string>;

// One security-context value: a text or a map of texts.
struct SecurityContextValue {
  enum Kind : int { kEmpty = 0, kText = 1, kMap = 2 };

  std::string text;
  std::map<std::string, std::string> map;
  int kind = kEmpty;

  // Makes this a text value: text set, map emptied.
  SecurityContextValue& operator=(std::string t) {
    text = std::move(t);
    map.clear();
    kind = kText;
    return *this;
  }
};

using SecurityContextWrappedEntry = Wrapped<SecurityContextValue>;

// The application and security context of one call. Built by the request
// reader and the HTTP layer on the API thread and read by the provider chain
// on that thread.
class ExecutionContext {
 public:
  using AppContext = std::map<std::string, WrapT>;
  using SecurityContext = std::map<std::string, SecurityContextWrappedEntry>;

  ExecutionContext() = default;
  ExecutionContext(const ExecutionContext&) = default;
  ExecutionContext& operator=(const ExecutionContext&) = default;
  virtual ~ExecutionContext() = default;

  AppContext& GetApplicationContext() { return appCtx_; }
  const AppContext& GetApplicationContext() const { return appCtx_; }
  SecurityContext& GetSecurityContext() { return securityCtx_; }
  const SecurityContext& GetSecurityContext() const { return securityCtx_; }
  // Same shape as the application context; the HTTP layer keeps "host" here.
  AppContext& GetExtraContext() { return extraCtx_; }
  const AppContext& GetExtraContext() const { return extraCtx_; }

 private:
  AppContext appCtx_;
  SecurityContext securityCtx_;
  AppContext extraCtx_;
};

}  // namespace Sorn::Core
