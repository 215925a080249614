/*
 * Declares the streaming operations as compile-time data and binds them to an abstract
 * asynchronous interface. A stream has no id of its own: its calls name it by the id of the query
 * it samples, so that query's id has to be known first. A client creates the stream with an
 * interval, attaches under a client id, and then receives Result objects, the same type that
 * executing a query returns. Attaching is the one streamed method and has its own kind of result
 * holder, while the others use a plain asynchronous result. Sampling, buffering and timeouts are
 * left to the implementation.
 */
#pragma once

// The stream package "com.morvex.stats.provider.stream": sampling streams
// over registered queries, attached by one client that receives result
// after result over one streamed call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stats_api/bindings/Package.h"
#include "stats_api/bindings/Result.h"

namespace Com::Morvex::Stats::Provider {

// As in QueriesSvc, everything is a type or a static member, and the struct is passed whole as a
// template argument. The nested specs share names with those of QueriesSvc but are unrelated C++
// types and cannot be exchanged.
struct StreamSvc {
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{
      "com.morvex.stats.provider", "Stream",
      "Sampling streams: a query executed every interval and matched against every incoming "
      "span batch, delivered to one attached client."};
  // Takes its value from kDecl above, and the method macros pick it up by its unqualified name, so
  // they expand correctly only where a kOwn is visible.
  static constexpr ::Sorn::Binding::Scope kOwn = kDecl.GetScope();

  static std::string GetServiceId() { return ::Sorn::Binding::ServiceId(kDecl); }

  // Absent timeout and buffer mean that the defaults named in Fields() are wanted: an interval of
  // 10 with neither set stands for a timeout of 30 seconds and a buffer of 1 sample. This struct
  // does not compute them or check the ranges; it only records what was left out. The interval has
  // no absent state and reads 0 when unset.
  struct CreateSpec : ::Sorn::Binding::Struct<CreateSpec> {
    std::int64_t interval = 0;
    std::optional<std::int64_t> timeout;
    std::optional<std::int64_t> buffer;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "CreateSpec", "A new stream."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using S = CreateSpec;
      return std::tuple{
          Field{"interval", &S::interval, "Seconds between samples."},
          Field{"timeout", &S::timeout,
                "Seconds without a client before removal (1 to 600; 3 x interval by default)."},
          Field{"buffer", &S::buffer, "Samples kept for the client (1 to 20; 1 by default)."}};
    }
  };

  // All three members are optional, so a request can name one setting and leave the others
  // unmentioned. An absent value is distinct from 0, and no default is filled in here.
  struct UpdateSpec : ::Sorn::Binding::Struct<UpdateSpec> {
    std::optional<std::int64_t> interval;
    std::optional<std::int64_t> timeout;
    std::optional<std::int64_t> buffer;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "UpdateSpec", "A change of a stream."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using U = UpdateSpec;
      return std::tuple{Field{"interval", &U::interval, "A new interval."},
                        Field{"timeout", &U::timeout, "A new timeout."},
                        Field{"buffer", &U::buffer, "A new buffer size."}};
    }
  };

  // client_id has no absent state, so a missing one reads as an empty string. from_timestamp has
  // the same DateTime type as Result::timestamp, which lets a client that attaches again hand back
  // a time taken from a result it received.
  struct AttachSpec : ::Sorn::Binding::Struct<AttachSpec> {
    std::string client_id;
    std::optional<::Sorn::DateTime> from_timestamp;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "AttachSpec",
                                                       "A client attaching to a stream."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using A = AttachSpec;
      return std::tuple{
          Field{"client_id", &A::client_id, "Names the client; only it may attach again."},
          Field{"from_timestamp", &A::from_timestamp,
                "Deliver the stored samples from this time on (ISO 8601)."}};
    }
  };

  // Plain integers, with no way to say "defaulted": whoever fills this has to settle the optional
  // settings of CreateSpec first. For a stream created with only an interval of 20, the documented
  // defaults give interval 20, timeout 60 and buffer 1.
  struct Info : ::Sorn::Binding::Struct<Info> {
    std::int64_t interval = 0;
    std::int64_t timeout = 0;
    std::int64_t buffer = 0;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "Info", "One stream."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using I = Info;
      return std::tuple{Field{"interval", &I::interval, "Seconds between samples."},
                        Field{"timeout", &I::timeout, "Seconds without a client before removal."},
                        Field{"buffer", &I::buffer, "Samples kept for the client."}};
    }
  };

// A method whose input is the query id alone.
#define PYLO_STREAM_ID_METHOD(Class, Name, Doc, ResultType, ...)                              \
  struct Class {                                                                              \
    static constexpr ::Sorn::Binding::MethodDecl kDecl{kOwn, Name, Doc};                      \
    struct Input : ::Sorn::Binding::Struct<Input> {                                           \
      std::string query;                                                                      \
      static constexpr ::Sorn::Binding::StructDecl kDecl = Class::kDecl.Input();              \
      static auto Fields() {                                                                  \
        return std::tuple{::Sorn::Binding::Field{"query", &Input::query, "The query's id."}}; \
      }                                                                                       \
    };                                                                                        \
    using Result = ResultType;                                                                \
    using Errors = std::tuple<__VA_ARGS__>;                                                   \
  }

// A method whose input is the query id and a spec.
#define PYLO_STREAM_SPEC_METHOD(Class, Name, Doc, SpecType, ResultType, ...)      \
  struct Class {                                                                  \
    static constexpr ::Sorn::Binding::MethodDecl kDecl{kOwn, Name, Doc};          \
    struct Input : ::Sorn::Binding::Struct<Input> {                               \
      std::string query;                                                          \
      std::shared_ptr<const SpecType> spec;                                       \
      static constexpr ::Sorn::Binding::StructDecl kDecl = Class::kDecl.Input();  \
      static auto Fields() {                                                      \
        using ::Sorn::Binding::Field;                                             \
        return std::tuple{Field{"query", &Input::query, "The query's id."},       \
                          Field{"spec", &Input::spec, "The stream's settings."}}; \
      }                                                                           \
    };                                                                            \
    using Result = ResultType;                                                    \
    using Errors = std::tuple<__VA_ARGS__>;                                       \
  }

  // The spec macro puts the query id beside the spec in Input, since the stream is created for an
  // existing query and no new id is returned; the result is Void. AlreadyInDesiredState is in the
  // error set of this method alone.
  PYLO_STREAM_SPEC_METHOD(CreateMethod, "Create", "Creates the stream of a query.", CreateSpec,
                          ::Sorn::Void, StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                          StdErrors::Unauthorized, StdErrors::NotFound,
                          StdErrors::UnableToAllocateResource, StdErrors::AlreadyInDesiredState);
  // Needs only the id, so it uses the shorter macro. The comma rule of macro arguments applies to
  // the result type here as well.
  PYLO_STREAM_ID_METHOD(GetMethod, "Get", "The settings of a stream.", std::shared_ptr<const Info>,
                        StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                        StdErrors::Unauthorized, StdErrors::NotFound);
  // Kept in the bound interface although streams never change, so an implementation has to
  // override it and answer through its result holder. A client that needs other settings has
  // Delete followed by Create.
  PYLO_STREAM_SPEC_METHOD(UpdateMethod, "Update", "Not supported: streams never change.",
                          UpdateSpec, ::Sorn::Void, StdErrors::ServiceUnavailable,
                          StdErrors::Unauthenticated, StdErrors::Unauthorized, StdErrors::NotFound,
                          StdErrors::UnableToAllocateResource, StdErrors::NotAllowedInCurrentState);

  // Written out instead of using the spec macro, which has no place for kStreamed and would
  // describe the spec as the stream's settings rather than as the client.
  struct AttachMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{
        kOwn, "Attach", "Receives the stream's samples, one result after another."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string query;
      std::shared_ptr<const AttachSpec> spec;
      // The qualifier reaches the method's kDecl, which Input's own member of that name hides.
      // Both are compile-time values, so the method's must come first.
      static constexpr ::Sorn::Binding::StructDecl kDecl = AttachMethod::kDecl.Input();
      static auto Fields() {
        using ::Sorn::Binding::Field;
        return std::tuple{Field{"query", &Input::query, "The query's id."},
                          Field{"spec", &Input::spec, "The client."}};
      }
    };
    using Result = std::shared_ptr<const ::Com::Morvex::Stats::Provider::Result>;
    using Errors = std::tuple<StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                              StdErrors::Unauthorized, StdErrors::NotFound, StdErrors::Unsupported,
                              StdErrors::ResourceBusy, StdErrors::Canceled,
                              StdErrors::NotAllowedInCurrentState>;
    // Sets this method apart from the other method structs, none of which declares such a
    // constant. It goes together with the AsyncStreamResult holder in the handler: changing one
    // without the other would leave the declaration and the handler's signature in disagreement.
    static constexpr bool kStreamed = true;
  };

  // The query id names the stream here, not the query: the query itself is removed through the
  // Delete of QueriesSvc. NotAllowedInCurrentState is declared in addition to the errors of Get.
  PYLO_STREAM_ID_METHOD(DeleteMethod, "Delete", "Removes a stream.", ::Sorn::Void,
                        StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                        StdErrors::Unauthorized, StdErrors::NotFound,
                        StdErrors::NotAllowedInCurrentState);
#undef PYLO_STREAM_ID_METHOD
#undef PYLO_STREAM_SPEC_METHOD

  using AttachResult = ::Sorn::AsyncStreamResult<AttachMethod::Result>;

  // Parameters follow the order of the method's Input, then the activation, then the holder.
  // Attach differs in the last one: it takes a shared pointer to AttachResult, because more than
  // one result follows from a single call.
  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void Create(const std::string& query, const std::shared_ptr<const CreateSpec>& spec,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<CreateMethod::Result>& result) = 0;
    virtual void Get(const std::string& query, const ::Sorn::Core::AsyncActivationPtr& activation,
                     const ::Sorn::AsyncResult<GetMethod::Result>& result) = 0;
    virtual void Update(const std::string& query, const std::shared_ptr<const UpdateSpec>& spec,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<UpdateMethod::Result>& result) = 0;
    // Completes `result` directly only on error; the stream delivers the
    // rest, one result per holder, each next holder through the previous
    // result's continuation.
    virtual void Attach(const std::string& query, const std::shared_ptr<const AttachSpec>& spec,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const std::shared_ptr<AttachResult>& result) = 0;
    virtual void Delete(const std::string& query,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<DeleteMethod::Result>& result) = 0;
  };

  // Connects each method struct to its handler. Attach is listed like the rest; what marks it as
  // streamed is its method struct and its handler's signature, not this entry.
  static auto Methods() {
    using ::Sorn::Binding::Bind;
    using I = AsyncServiceInterface;
    return std::tuple{Bind<CreateMethod>(&I::Create), Bind<GetMethod>(&I::Get),
                      Bind<UpdateMethod>(&I::Update), Bind<AttachMethod>(&I::Attach),
                      Bind<DeleteMethod>(&I::Delete)};
  }

  // Works like its counterpart in QueriesSvc, with StreamSvc as the source of the declarations.
  // The two services are bound separately, so an implementation of one does not have to provide
  // the other. The localizer is taken by value so that it can be moved on, and it is null when
  // omitted.
  static std::shared_ptr<const ::Sorn::Provider::AsyncApiInterface> BindService(
      const std::shared_ptr<AsyncServiceInterface>& impl,
      ::Sorn::L10n::LocalizerPtr localizer = nullptr) {
    return ::Sorn::Binding::BindService<StreamSvc>(impl, std::move(localizer));
  }
};

}  // namespace Com::Morvex::Stats::Provider
