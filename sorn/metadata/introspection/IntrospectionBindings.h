/*
 * Each service is one struct that gathers its declaration, its data structures, its methods and
 * the abstract interface an implementation fills in. Fields() ties a field name to a member,
 * Methods() ties a method declaration to a virtual function, and BindService joins an
 * implementation to the service. A call's inputs reach the virtual function as separate
 * parameters, followed by the activation and the result object, through which the answer goes back
 * because the functions return void. Nested declarations take their scope from the kDecl of the
 * enclosing service.
 */
#pragma once

// The bindings of the three introspection services of the package
// "com.morvex.sorn.std.introspection", with which any client learns what the
// provider serves: "provider" (its name and checksum), "service" (the
// registered services and their operation names) and "operation" (an
// operation's input, output and error definitions). Declared with the tables
// of the binding machinery, like every bound service; definitions travel as
// the introspection structure
// "com.morvex.sorn.std.introspection.operation.data_definition".
//
// Bound interfaces are immutable; calls run on the API thread.

#include <list>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "sorn/binding/Binding.h"

namespace Sorn::Provider::Introspection::Bindings {

// The three service declarations below take their package from here, so a change renames all of
// them at once for every client.
inline constexpr std::string_view kPackage = "com.morvex.sorn.std.introspection";

// kDecl has to stay ahead of the nested types: their own constexpr declarations call its
// GetScope() while the class is still being read, and at that point only earlier members are
// known.
struct OperationSvc {
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{
      kPackage, "Operation", "The operations of a registered service and their definitions."};

  struct Info : ::Sorn::Binding::Struct<Info> {
    Data::DataDefinitionPtr input_definition;
    Data::DataDefinitionPtr output_definition;
    // A list keeps its order, which carries meaning here: the operation's own errors stand ahead
    // of the common ones.
    std::list<Data::DataDefinitionPtr> error_definitions;

    static constexpr ::Sorn::Binding::StructDecl kDecl{OperationSvc::kDecl.GetScope(), "Info",
                                                       "What an operation takes and answers."};
    // The field name is a text apart from the member pointer, so renaming the member leaves the
    // field name as it was. A new member needs an entry here too, as the class alone does not tell
    // its base which members it has.
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{
          Field{"input_definition", &Info::input_definition, "The operation-input structure."},
          Field{"output_definition", &Info::output_definition, "The result."},
          Field{"error_definitions", &Info::error_definitions,
                "The declared errors, then the four every operation may answer."}};
    }
  };

  struct ListMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{OperationSvc::kDecl.GetScope(), "List",
                                                       "The operation names of a service."};
    // The declaration is derived from the method's own, so the input structure needs no name or
    // description here.
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string service_id;
      static constexpr ::Sorn::Binding::StructDecl kDecl = ListMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{
            ::Sorn::Binding::Field{"service_id", &Input::service_id, "The service id."}};
      }
    };
    using Result = std::set<std::string>;
    using Errors = std::tuple<::Com::Morvex::Sorn::Std::Errors::NotFound>;
  };

  // The result points to a const Info, so one object can be handed out several times without a
  // receiver changing it for the others.
  struct GetMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{OperationSvc::kDecl.GetScope(), "Get",
                                                       "The definitions of one operation."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string service_id;
      std::string operation_id;
      static constexpr ::Sorn::Binding::StructDecl kDecl = GetMethod::kDecl.Input();
      // The order must match the parameters of AsyncServiceInterface::Get, because a pointer to a
      // member function carries no parameter names to match by. Both fields are strings, so
      // exchanging them would still compile and would hand the operation name over as the service
      // id.
      static auto Fields() {
        using ::Sorn::Binding::Field;
        return std::tuple{Field{"service_id", &Input::service_id, "The service id."},
                          Field{"operation_id", &Input::operation_id, "The operation name."}};
      }
    };
    using Result = std::shared_ptr<const Info>;
    using Errors = std::tuple<::Com::Morvex::Sorn::Std::Errors::NotFound>;
  };

  // What an implementation provides. An unknown id is reported through result as the NotFound that
  // both methods declare, not by a return value.
  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void List(const std::string& service_id, const Core::AsyncActivationPtr& activation,
                      const AsyncResult<ListMethod::Result>& result) = 0;
    virtual void Get(const std::string& service_id, const std::string& operation_id,
                     const Core::AsyncActivationPtr& activation,
                     const AsyncResult<GetMethod::Result>& result) = 0;
  };

  // The template argument supplies the declaration and types, the pointer the function to call. A
  // method added to this service needs its struct, its virtual function and an entry here.
  static auto Methods() {
    using ::Sorn::Binding::Bind;
    return std::tuple{Bind<ListMethod>(&AsyncServiceInterface::List),
                      Bind<GetMethod>(&AsyncServiceInterface::Get)};
  }

  static std::shared_ptr<const AsyncApiInterface> BindService(
      const std::shared_ptr<AsyncServiceInterface>& impl);
};

// The simplest of the three services: a single method that takes no input of its own.
struct ProviderSvc {
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{kPackage, "Provider",
                                                      "The provider that serves the calls."};

  struct Info : ::Sorn::Binding::Struct<Info> {
    std::string id;
    // Meant to be compared as a whole with a value seen earlier: a different text tells a client
    // that definitions it has kept may no longer hold.
    std::string checksum;

    static constexpr ::Sorn::Binding::StructDecl kDecl{ProviderSvc::kDecl.GetScope(), "Info",
                                                       "The provider's name and checksum."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{Field{"id", &Info::id, "The provider's name."},
                        Field{"checksum", &Info::checksum,
                              "32 hexadecimal digits over every registered definition; it changes "
                              "whenever the API does."}};
    }
  };

  // Declares no Errors, unlike the lookups by id: there is nothing to look up, so no NotFound to
  // answer. With the shared OperationInput as input, the virtual function receives just the
  // activation and the result.
  struct GetMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ProviderSvc::kDecl.GetScope(), "Get",
                                                       "The provider's name and checksum."};
    using Input = ::Sorn::OperationInput;
    using Result = std::shared_ptr<const Info>;
  };

  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void Get(const Core::AsyncActivationPtr& activation,
                     const AsyncResult<GetMethod::Result>& result) = 0;
  };

  static auto Methods() {
    return std::tuple{::Sorn::Binding::Bind<GetMethod>(&AsyncServiceInterface::Get)};
  }

  static std::shared_ptr<const AsyncApiInterface> BindService(
      const std::shared_ptr<AsyncServiceInterface>& impl);
};

// The starting point for a client that knows nothing yet: List gives the service ids, Get turns
// one id into its operation names, and such a pair is what OperationSvc::GetMethod takes to answer
// with the definitions.
struct ServiceSvc {
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{kPackage, "Service",
                                                      "The services the provider serves."};

  struct Info : ::Sorn::Binding::Struct<Info> {
    // A set, so the names are unique and come in sorted order. OperationSvc::ListMethod answers
    // with the same type bare, here it is a field of a structure.
    std::set<std::string> operations;

    static constexpr ::Sorn::Binding::StructDecl kDecl{ServiceSvc::kDecl.GetScope(), "Info",
                                                       "The operations of a service."};
    static auto Fields() {
      return std::tuple{
          ::Sorn::Binding::Field{"operations", &Info::operations, "The operation names."}};
    }
  };

  // Takes no id and so declares no errors, while GetMethod below can answer NotFound.
  struct ListMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ServiceSvc::kDecl.GetScope(), "List",
                                                       "The ids of every registered service."};
    using Input = ::Sorn::OperationInput;
    using Result = std::set<std::string>;
  };

  struct GetMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ServiceSvc::kDecl.GetScope(), "Get",
                                                       "The operation names of one service."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      // The same kind of value that OperationSvc calls service_id. The field names differ between
      // the two services, so a caller cannot reuse one input structure for both.
      std::string id;
      static constexpr ::Sorn::Binding::StructDecl kDecl = GetMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"id", &Input::id, "The service id."}};
      }
    };
    using Result = std::shared_ptr<const Info>;
    using Errors = std::tuple<::Com::Morvex::Sorn::Std::Errors::NotFound>;
  };

  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void List(const Core::AsyncActivationPtr& activation,
                      const AsyncResult<ListMethod::Result>& result) = 0;
    virtual void Get(const std::string& id, const Core::AsyncActivationPtr& activation,
                     const AsyncResult<GetMethod::Result>& result) = 0;
  };

  // List and Get carry the same names as in OperationSvc but are bound to this struct's own
  // interface, and their declarations lie in this service's scope, which keeps the two pairs
  // apart.
  static auto Methods() {
    using ::Sorn::Binding::Bind;
    return std::tuple{Bind<ListMethod>(&AsyncServiceInterface::List),
                      Bind<GetMethod>(&AsyncServiceInterface::Get)};
  }

  static std::shared_ptr<const AsyncApiInterface> BindService(
      const std::shared_ptr<AsyncServiceInterface>& impl);
};

}  // namespace Sorn::Provider::Introspection::Bindings
