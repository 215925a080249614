/*
 * Describes a remote service as compile-time data for the binding library, with no logic or state
 * of its own. Each structure pairs its members with a kDecl and a Fields() tuple; each method
 * pairs a kDecl with an Input, a Result and an Errors tuple. Methods() ties those method
 * descriptions to the virtual functions of AsyncServiceInterface, and BindService joins the whole
 * to an implementation. An export is known by its instance text: Create and List give it out, and
 * Get, Update and Delete take it.
 */
#pragma once

// The remote API of the metrics export, "com.morvex.pylo.farwind": its
// structures, its five methods and the interface the export service
// implements. Bound with the declarative tables of sorn/binding.

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "sorn/binding/Binding.h"
#include "sorn/core/l10n/Localizer.h"
#include "sorn/core/provider/AsyncApiInterface.h"

namespace Com::Morvex::Pylo {

struct FarwindSvc {
  // Must stay above the nested types: their own kDecl initializers read its scope, and a static
  // member's initializer sees only what is declared before it. They write FarwindSvc::kDecl in
  // full because plain kDecl would name their own.
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{
      "com.morvex.pylo", "Farwind", "Configures the export of metrics and spans to a collector."};

  // One metric entry: the name of a metric kind and what it applies to
  // ("service", "operation" and, for spans, "workflow"; "*" matches anything).
  struct Metric : ::Sorn::Binding::Struct<Metric> {
    std::string key;
    // A map holds one value for each resource name, so covering two named operations of one
    // service takes two Metric entries.
    std::map<std::string, std::string> resources;
    static constexpr ::Sorn::Binding::StructDecl kDecl{FarwindSvc::kDecl.GetScope(), "Metric",
                                                       "One exported metric kind and its scope."};
    // A function, not a constant: its body is compiled once the enclosing class is complete, so it
    // can take member pointers. The base Struct<Metric> is instantiated while Metric is still
    // incomplete.
    static auto Fields() {
      using ::Sorn::Binding::Field;
      // The text is given apart from the member pointer, so renaming the C++ member leaves the
      // declared name as it was. A member left out of this tuple still compiles, but is not
      // declared to the binding.
      return std::tuple{Field{"key", &Metric::key, "The metric kind's name."},
                        Field{"resources", &Metric::resources, "Service, operation, workflow."}};
    }
  };
  using MetricList = std::list<std::shared_ptr<const Metric>>;

  // Only hostname and application are plain strings; the other four can be left unset. A plain
  // string cannot tell a missing value from an empty one, so an implementation that cares has to
  // check for empty text.
  struct CreateSpec : ::Sorn::Binding::Struct<CreateSpec> {
    std::string hostname;
    std::optional<std::string> source;
    std::string application;
    std::optional<std::string> cluster;
    std::optional<std::string> shard;
    // Unset and empty are different values here: only an unset list asks for the defaults, while
    // an empty one is a list that names no metric.
    std::optional<MetricList> metrics;
    static constexpr ::Sorn::Binding::StructDecl kDecl{FarwindSvc::kDecl.GetScope(), "CreateSpec",
                                                       "What a new export is made of."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{
          Field{"hostname", &CreateSpec::hostname, "The collector's host name or address."},
          Field{"source", &CreateSpec::source, "Every line's source; this host's name if unset."},
          Field{"application", &CreateSpec::application, "The application name of every line."},
          Field{"cluster", &CreateSpec::cluster, "The cluster of every line; \"none\" if unset."},
          Field{"shard", &CreateSpec::shard, "The shard of every line; \"none\" if unset."},
          Field{"metrics", &CreateSpec::metrics, "What to export; the defaults if unset."}};
    }
  };

  // A structure around a single text, so that a further field can join it without changing
  // CreateMethod::Result.
  struct CreateResult : ::Sorn::Binding::Struct<CreateResult> {
    std::string instance;
    static constexpr ::Sorn::Binding::StructDecl kDecl{FarwindSvc::kDecl.GetScope(), "CreateResult",
                                                       "The new export."};
    static auto Fields() {
      return std::tuple{
          ::Sorn::Binding::Field{"instance", &CreateResult::instance, "The export's id."}};
    }
  };

  // The sets of the filter are lists natively: a repeated text matches as
  // one, so nothing depends on them being distinct.
  struct FilterSpec : ::Sorn::Binding::Struct<FilterSpec> {
    // Each list reaches the implementation in one of three states: unset, empty or with texts.
    // With the filter itself optional too, "no condition" can be said at two levels, and an
    // implementation has to handle both.
    std::optional<std::list<std::string>> instances;
    std::optional<std::list<std::string>> hostnames;
    static constexpr ::Sorn::Binding::StructDecl kDecl{FarwindSvc::kDecl.GetScope(), "FilterSpec",
                                                       "Which exports to list."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{Field{"instances", &FilterSpec::instances, "Export ids to match."},
                        Field{"hostnames", &FilterSpec::hostnames, "Collector hosts to match."}};
    }
  };

  // Carries just enough to pick an export; the rest of its configuration comes from Get with the
  // same instance.
  struct Summary : ::Sorn::Binding::Struct<Summary> {
    std::string instance;
    std::string hostname;
    static constexpr ::Sorn::Binding::StructDecl kDecl{FarwindSvc::kDecl.GetScope(), "Summary",
                                                       "One export in a list."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{Field{"instance", &Summary::instance, "The export's id."},
                        Field{"hostname", &Summary::hostname, "Its collector host."}};
    }
  };

  struct ListResult : ::Sorn::Binding::Struct<ListResult> {
    // The elements are shared and const: copying the list copies pointers, not summaries, and a
    // receiver cannot change one through them. No match is an empty list.
    std::list<std::shared_ptr<const Summary>> summaries;
    static constexpr ::Sorn::Binding::StructDecl kDecl{FarwindSvc::kDecl.GetScope(), "ListResult",
                                                       "The exports that match."};
    static auto Fields() {
      return std::tuple{
          ::Sorn::Binding::Field{"summaries", &ListResult::summaries, "One per export."}};
    }
  };

  // The same six fields as CreateSpec, but none optional: whoever fills it has to put in the
  // values in force. An export created without a cluster, for example, is to show "none" here, not
  // an absent field.
  struct Info : ::Sorn::Binding::Struct<Info> {
    std::string hostname;
    std::string source;
    std::string application;
    std::string cluster;
    std::string shard;
    MetricList metrics;
    static constexpr ::Sorn::Binding::StructDecl kDecl{FarwindSvc::kDecl.GetScope(), "Info",
                                                       "The configuration of an export."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{Field{"hostname", &Info::hostname, "The collector's host."},
                        Field{"source", &Info::source, "Every line's source."},
                        Field{"application", &Info::application, "The application name."},
                        Field{"cluster", &Info::cluster, "The cluster."},
                        Field{"shard", &Info::shard, "The shard."},
                        Field{"metrics", &Info::metrics, "What is exported."}};
    }
  };

  // Every field is optional, even the hostname and application that CreateSpec requires. Setting
  // only cluster to "east" leaves the other five unset, and so unchanged. An empty string is a set
  // value, not an unset one. As unset means "stays", this structure cannot ask for a return to the
  // defaults.
  struct UpdateSpec : ::Sorn::Binding::Struct<UpdateSpec> {
    std::optional<std::string> hostname;
    std::optional<std::string> source;
    std::optional<std::string> application;
    std::optional<std::string> cluster;
    std::optional<std::string> shard;
    std::optional<MetricList> metrics;
    static constexpr ::Sorn::Binding::StructDecl kDecl{FarwindSvc::kDecl.GetScope(), "UpdateSpec",
                                                       "What to change; unset fields stay."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{Field{"hostname", &UpdateSpec::hostname, "The collector's host."},
                        Field{"source", &UpdateSpec::source, "Every line's source."},
                        Field{"application", &UpdateSpec::application, "The application name."},
                        Field{"cluster", &UpdateSpec::cluster, "The cluster."},
                        Field{"shard", &UpdateSpec::shard, "The shard."},
                        Field{"metrics", &UpdateSpec::metrics, "What is exported."}};
    }
  };

  using Unauthenticated = ::Com::Morvex::Sorn::Std::Errors::Unauthenticated;
  using InvalidArgument = ::Com::Morvex::Sorn::Std::Errors::InvalidArgument;
  using UnableToAllocateResource = ::Com::Morvex::Sorn::Std::Errors::UnableToAllocateResource;
  using NotFound = ::Com::Morvex::Sorn::Std::Errors::NotFound;
  using Error = ::Com::Morvex::Sorn::Std::Errors::Error;

  // The only method that lists UnableToAllocateResource. NotFound is absent, since the caller
  // names no existing export.
  struct CreateMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{FarwindSvc::kDecl.GetScope(), "Create",
                                                       "Creates the export."};
    // The arguments as one structure; its field matches the leading parameter of
    // AsyncServiceInterface::Create, before the activation and the result.
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::shared_ptr<const CreateSpec> spec;
      // Derived from the method's own declaration, so the scope and method name are not written a
      // second time. The qualifier is needed: inside Input, plain kDecl is the member being
      // declared.
      static constexpr ::Sorn::Binding::StructDecl kDecl = CreateMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"spec", &Input::spec, "Its configuration."}};
      }
    };
    using Result = std::shared_ptr<const CreateResult>;
    using Errors = std::tuple<Unauthenticated, InvalidArgument, UnableToAllocateResource, Error>;
  };

  // Lists neither NotFound nor InvalidArgument: a filter that matches nothing is answered with an
  // empty list, not an error.
  struct ListMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{FarwindSvc::kDecl.GetScope(), "List",
                                                       "Lists the exports."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      ::Sorn::OptionalPtr<const FilterSpec> filter;
      static constexpr ::Sorn::Binding::StructDecl kDecl = ListMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"filter", &Input::filter, "Which ones."}};
      }
    };
    using Result = std::shared_ptr<const ListResult>;
    using Errors = std::tuple<Unauthenticated, Error>;
  };

  // InvalidArgument is not listed, so an instance text of the wrong form has no error of its own
  // and is left to NotFound or Error.
  struct GetMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{FarwindSvc::kDecl.GetScope(), "Get",
                                                       "The configuration of an export."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string instance;
      static constexpr ::Sorn::Binding::StructDecl kDecl = GetMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"instance", &Input::instance, "The export's id."}};
      }
    };
    using Result = std::shared_ptr<const Info>;
    using Errors = std::tuple<Unauthenticated, NotFound, Error>;
  };

  // Can fail over the instance (NotFound) or over the new values (InvalidArgument). The result is
  // void, so a caller who wants the resulting configuration has to call Get.
  struct UpdateMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{FarwindSvc::kDecl.GetScope(), "Update",
                                                       "Changes an export."};
    // Both fields are plain members: the export is named beside the changes, not within them, so
    // UpdateSpec cannot rename it.
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string instance;
      std::shared_ptr<const UpdateSpec> spec;
      static constexpr ::Sorn::Binding::StructDecl kDecl = UpdateMethod::kDecl.Input();
      static auto Fields() {
        using ::Sorn::Binding::Field;
        return std::tuple{Field{"instance", &Input::instance, "The export's id."},
                          Field{"spec", &Input::spec, "What to change."}};
      }
    };
    using Result = ::Sorn::Void;
    using Errors = std::tuple<Unauthenticated, InvalidArgument, NotFound, Error>;
  };

  // NotFound is listed, so an unknown instance can be told apart from a deletion that took place.
  struct DeleteMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{FarwindSvc::kDecl.GetScope(), "Delete",
                                                       "Deletes an export."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string instance;
      static constexpr ::Sorn::Binding::StructDecl kDecl = DeleteMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"instance", &Input::instance, "The export's id."}};
      }
    };
    using Result = ::Sorn::Void;
    using Errors = std::tuple<Unauthenticated, NotFound, Error>;
  };

  // What the export service implements. The functions return void and answer through `result`,
  // with the type their method's Result names. Arguments come as const references, so an
  // implementation that answers after returning must keep its own copies of what it still needs.
  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void Create(const std::shared_ptr<const CreateSpec>& spec,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<CreateMethod::Result>& result) = 0;
    // The filter may be absent as a whole; test it before reading its lists.
    virtual void List(const ::Sorn::OptionalPtr<const FilterSpec>& filter,
                      const ::Sorn::Core::AsyncActivationPtr& activation,
                      const ::Sorn::AsyncResult<ListMethod::Result>& result) = 0;
    virtual void Get(const std::string& instance,
                     const ::Sorn::Core::AsyncActivationPtr& activation,
                     const ::Sorn::AsyncResult<GetMethod::Result>& result) = 0;
    // Takes the instance and the spec in the order of UpdateMethod::Input's fields; keep the two
    // in step when either changes.
    virtual void Update(const std::string& instance, const std::shared_ptr<const UpdateSpec>& spec,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<UpdateMethod::Result>& result) = 0;
    virtual void Delete(const std::string& instance,
                        const ::Sorn::Core::AsyncActivationPtr& activation,
                        const ::Sorn::AsyncResult<DeleteMethod::Result>& result) = 0;
  };

  // The link between descriptions and code. A new method needs three things: its description
  // structure, a virtual function in AsyncServiceInterface and an entry here. Without the entry
  // the rest still compiles, but the method is not among those bound.
  static auto Methods() {
    using ::Sorn::Binding::Bind;
    return std::tuple{Bind<CreateMethod>(&AsyncServiceInterface::Create),
                      Bind<ListMethod>(&AsyncServiceInterface::List),
                      Bind<GetMethod>(&AsyncServiceInterface::Get),
                      Bind<UpdateMethod>(&AsyncServiceInterface::Update),
                      Bind<DeleteMethod>(&AsyncServiceInterface::Delete)};
  }

  // The interface "com.morvex.pylo.farwind" over the implementation, with
  // the given localizer or a default one.
  static std::shared_ptr<const ::Sorn::Provider::AsyncApiInterface> BindService(
      const std::shared_ptr<AsyncServiceInterface>& implementation,
      ::Sorn::L10n::LocalizerPtr localizer = nullptr);
};

}  // namespace Com::Morvex::Pylo
