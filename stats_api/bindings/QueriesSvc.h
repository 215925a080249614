/*
 * Describes the query operations as compile-time data from which the binding layer can build a
 * service. Payload structs list their members through Fields(), method structs tie a name to an
 * Input, a Result and a set of errors, and Methods() pairs each method struct with a handler of an
 * abstract asynchronous interface. A client creates a query, receives its id, and hands that id to
 * the calls that read, execute or delete it. BindService() joins an implementation to these
 * declarations; nothing here stores a query or measures its time to live.
 */
#pragma once

// The queries package "com.morvex.stats.provider.queries": ad-hoc statistics
// queries over counter instances, executed into results.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "stats_api/bindings/CounterInstance.h"
#include "stats_api/bindings/Package.h"
#include "stats_api/bindings/Result.h"

namespace Com::Morvex::Stats::Provider {

// Holds only types, constants and static functions, so no object of it is needed; the struct
// itself is the template argument given to the binding layer. Inside this namespace the leading
// colons of ::Sorn matter: Com::Morvex has a Sorn namespace of its own, the one that holds Std,
// and a plain Sorn would find that one first.
struct QueriesSvc {
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{
      "com.morvex.stats.provider", "Queries",
      "Ad-hoc statistics queries: at most 10 at a time, each removed when it has not been "
      "executed within its time to live."};
  // Computed from kDecl, so it has to stay after it. CreateSpec, UpdateSpec and Info exist in
  // StreamSvc too, and each service declares its own under its own kOwn.
  static constexpr ::Sorn::Binding::Scope kOwn = kDecl.GetScope();
  using Instances = std::list<std::shared_ptr<const CounterInstance>>;

  static std::string GetServiceId() { return ::Sorn::Binding::ServiceId(kDecl); }

  // Only view can be absent. A time_to_live that was never assigned reads 0, just like one set to
  // 0, and unset instances read as an empty list, so a handler cannot tell omission from those
  // values by looking at this struct.
  struct CreateSpec : ::Sorn::Binding::Struct<CreateSpec> {
    std::int64_t time_to_live = 0;
    std::optional<std::string> view;
    Instances instances;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "CreateSpec", "A new query."};
    // Pairs each name with a pointer to member, so generic code can visit the members without
    // knowing the struct. The tuple is kept by hand beside the members: one added above without an
    // entry here stays invisible to whatever walks Fields().
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using S = CreateSpec;
      return std::tuple{
          Field{"time_to_live", &S::time_to_live, "Seconds without execution before removal."},
          Field{"view", &S::view, "A name the client chooses."},
          Field{"instances", &S::instances, "The counters the query selects."}};
    }
  };

  // The query string is what Get, Update, Delete and Execute later take as their input, and what
  // the stream service takes to name a stream.
  struct CreateResult : ::Sorn::Binding::Struct<CreateResult> {
    std::string query;
    std::list<std::shared_ptr<const ::Com::Morvex::Sorn::Std::LocalizableMessage>> messages;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "CreateResult", "A created query."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using R = CreateResult;
      return std::tuple{Field{"query", &R::query, "The new query's id."},
                        Field{"messages", &R::messages, "Remarks on the creation."}};
    }
  };

  // Unlike in CreateSpec, view is a plain string here, so an empty one does not show whether the
  // client left the name out or chose an empty one. The owner member is an empty string until
  // something assigns it.
  struct Info : ::Sorn::Binding::Struct<Info> {
    std::string query;
    std::string view;
    std::string owner;
    std::int64_t time_to_live = 0;
    Instances instances;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "Info", "One query."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using I = Info;
      return std::tuple{Field{"query", &I::query, "Its id."},
                        Field{"view", &I::view, "The name the client chose."},
                        Field{"owner", &I::owner, "Not set by this service."},
                        Field{"time_to_live", &I::time_to_live, "Its time to live in seconds."},
                        Field{"instances", &I::instances, "The counters it selects."}};
    }
  };

  // With optional lists, absent and empty are different values: no instances_to_add says nothing
  // about additions, while a present empty list names zero counters to add. In the same way an
  // absent time_to_live differs from 0.
  struct UpdateSpec : ::Sorn::Binding::Struct<UpdateSpec> {
    std::optional<std::int64_t> time_to_live;
    std::optional<Instances> instances_to_add;
    std::optional<Instances> instances_to_remove;
    static constexpr ::Sorn::Binding::StructDecl kDecl{kOwn, "UpdateSpec", "A change of a query."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      using U = UpdateSpec;
      return std::tuple{
          Field{"time_to_live", &U::time_to_live, "A new time to live."},
          Field{"instances_to_add", &U::instances_to_add, "Counters to add."},
          Field{"instances_to_remove", &U::instances_to_remove, "Counters to remove."}};
    }
  };

// A method whose input is the query id alone.
#define PYLO_QUERY_ID_METHOD(Class, Name, Doc, ResultType, ...)                               \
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

  // Spelled out because the id macro does not fit: no id exists before creation, so the input is a
  // spec and the id comes back in CreateResult.
  struct CreateMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{kOwn, "Create", "Creates a query."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::shared_ptr<const CreateSpec> spec;
      // Input's own kDecl hides the method's, hence the CreateMethod:: qualifier. The value is
      // computed at compile time, so the method's kDecl has to be declared before Input.
      static constexpr ::Sorn::Binding::StructDecl kDecl = CreateMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"spec", &Input::spec, "The new query."}};
      }
    };
    using Result = std::shared_ptr<const CreateResult>;
    using Errors = std::tuple<StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                              StdErrors::Unauthorized, StdErrors::NotFound,
                              StdErrors::InvalidArgument, StdErrors::UnableToAllocateResource>;
  };

  // With no arguments of its own, the method uses the general OperationInput, and its handler
  // starts directly with the activation.
  struct ListMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{kOwn, "List", "The ids of all queries."};
    using Input = ::Sorn::OperationInput;
    using Result = std::list<std::string>;
    using Errors = std::tuple<StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                              StdErrors::Unauthorized>;
  };

  // The error types come last because the macro collects them as variadic arguments and passes
  // them, commas included, into std::tuple. A result type with a comma outside parentheses would
  // be split in two by the preprocessor; an alias avoids that.
  PYLO_QUERY_ID_METHOD(GetMethod, "Get", "One query.", std::shared_ptr<const Info>,
                       StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                       StdErrors::Unauthorized, StdErrors::NotFound);

  // Still a complete method: it is bound in Methods() and pure virtual in the interface, so a
  // concrete implementation must override it.
  struct UpdateMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{kOwn, "Update",
                                                       "Not supported: queries never change."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string query;
      std::shared_ptr<const UpdateSpec> spec;
      static constexpr ::Sorn::Binding::StructDecl kDecl = UpdateMethod::kDecl.Input();
      static auto Fields() {
        using ::Sorn::Binding::Field;
        return std::tuple{Field{"query", &Input::query, "The query's id."},
                          Field{"spec", &Input::spec, "The change."}};
      }
    };
    using Result = ::Sorn::Void;
    using Errors = std::tuple<StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                              StdErrors::Unauthorized, StdErrors::NotFound,
                              StdErrors::InvalidArgument, StdErrors::ResourceBusy>;
  };

  PYLO_QUERY_ID_METHOD(DeleteMethod, "Delete", "Removes a query.", ::Sorn::Void,
                       StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                       StdErrors::Unauthorized, StdErrors::NotFound);
  // The result type is fully qualified because the macro declares an alias named Result inside the
  // method struct; an unqualified Result there would clash with that alias. Compared with Get, the
  // error set also has ResourceBusy.
  PYLO_QUERY_ID_METHOD(ExecuteMethod, "Execute",
                       "Reads the statistics a query selects and keeps the query alive.",
                       std::shared_ptr<const ::Com::Morvex::Stats::Provider::Result>,
                       StdErrors::ServiceUnavailable, StdErrors::Unauthenticated,
                       StdErrors::Unauthorized, StdErrors::NotFound, StdErrors::ResourceBusy);
#undef PYLO_QUERY_ID_METHOD

  // A handler takes the members of its method's Input in order, then the activation, then the
  // result holder. Update, for instance, has the input {query, spec} and so becomes Update(query,
  // spec, activation, result). Handlers return void, so an answer goes through the holder, not the
  // return value.
  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void Create(const std::shared_ptr<const CreateSpec>& spec,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<CreateMethod::Result>& result) = 0;
    virtual void List(const ::Sorn::Core::AsyncActivationPtr& activation,
                      const ::Sorn::AsyncResult<ListMethod::Result>& result) = 0;
    virtual void Get(const std::string& query, const ::Sorn::Core::AsyncActivationPtr& activation,
                     const ::Sorn::AsyncResult<GetMethod::Result>& result) = 0;
    virtual void Update(const std::string& query, const std::shared_ptr<const UpdateSpec>& spec,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<UpdateMethod::Result>& result) = 0;
    virtual void Delete(const std::string& query,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<DeleteMethod::Result>& result) = 0;
    virtual void Execute(const std::string& query,
                         const ::Sorn::Core::AsyncActivationPtr& activation,
                         const ::Sorn::AsyncResult<ExecuteMethod::Result>& result) = 0;
  };

  // The one place where method structs meet handlers. A new operation needs a method struct, a
  // virtual function and an entry here; without the entry the other two remain unconnected.
  static auto Methods() {
    using ::Sorn::Binding::Bind;
    using I = AsyncServiceInterface;
    return std::tuple{Bind<CreateMethod>(&I::Create), Bind<ListMethod>(&I::List),
                      Bind<GetMethod>(&I::Get),       Bind<UpdateMethod>(&I::Update),
                      Bind<DeleteMethod>(&I::Delete), Bind<ExecuteMethod>(&I::Execute)};
  }

  // The template argument gives the binding layer the static declarations, and impl supplies the
  // behavior behind them. A caller that omits the localizer passes on a null one.
  static std::shared_ptr<const ::Sorn::Provider::AsyncApiInterface> BindService(
      const std::shared_ptr<AsyncServiceInterface>& impl,
      ::Sorn::L10n::LocalizerPtr localizer = nullptr) {
    return ::Sorn::Binding::BindService<QueriesSvc>(impl, std::move(localizer));
  }
};

}  // namespace Com::Morvex::Stats::Provider
