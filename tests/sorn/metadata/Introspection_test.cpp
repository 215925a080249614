/*
 * Checks what the introspection services report about a provider by binding small test services,
 * registering them and comparing the answers with the definitions and the container behind them.
 * The fixture builds a provider over an event loop, notes its checksum, then adds the
 * introspection services to that same provider. Most tests send a call through the provider, run
 * the loop until the callback stops it, and inspect the returned value. Others call the service
 * implementations directly, examine the definition objects, or pass serialized bodies to Python.
 * The binding tests at the end need no provider or loop.
 */
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/adapters/ServiceEnqueuer.h"
#include "collector/runtime/Service.h"
#include "sorn/binding/DefinitionToValue.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/core/provider/AsyncApiInterfaceConcurrentContainer.h"
#include "sorn/metadata/introspection/IntrospectionServices.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

// A small library service bound with the binding tables; Year is the type of
// a book's "year", so that two variants differ in one definition only.
namespace Com::Morvex::Test {

template <typename Year>
struct LibrarySvcOf {
  // Scope and name together give the interface id that calls use, in lower case: "com.morvex.test"
  // and "Library" become "com.morvex.test.library".
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{"com.morvex.test", "Library", "Books."};

  // Appears in introspection under the scope of its service, as "com.morvex.test.library.book".
  // With Year as long long the field "year" is reported as LONG; the string variant changes that
  // one definition and so the provider's checksum.
  struct Book : ::Sorn::Binding::Struct<Book> {
    std::string title;
    Year year{};
    static constexpr ::Sorn::Binding::StructDecl kDecl{LibrarySvcOf::kDecl.GetScope(), "Book",
                                                       "A book."};
    static auto Fields() {
      using ::Sorn::Binding::Field;
      return std::tuple{Field{"title", &Book::title, "Title."},
                        Field{"year", &Book::year, "Year."}};
    }
  };

  // Declared as "Find" but looked up as "find", and the lookup is case-sensitive. The Errors tuple
  // puts not_found at the head of the reported error definitions, before the four standard ones.
  struct FindMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{LibrarySvcOf::kDecl.GetScope(), "Find",
                                                       "One book by title."};
    struct Input : ::Sorn::Binding::Struct<Input> {
      std::string title;
      // The input takes its declaration from the method rather than a name of its own;
      // introspection reports it as "operation-input".
      static constexpr ::Sorn::Binding::StructDecl kDecl = FindMethod::kDecl.Input();
      static auto Fields() {
        return std::tuple{::Sorn::Binding::Field{"title", &Input::title, "Title."}};
      }
    };
    using Result = std::shared_ptr<const Book>;
    using Errors = std::tuple<::Com::Morvex::Sorn::Std::Errors::NotFound>;
  };

  // Takes no input fields and declares no Errors, the counterpart to Find.
  struct CountMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{LibrarySvcOf::kDecl.GetScope(), "Count",
                                                       "How many books."};
    using Input = ::Sorn::OperationInput;
    using Result = long long;
  };

  // The typed side of the binding: a method's input fields come first as separate parameters, then
  // the activation, then the result to answer through. Methods() takes pointers to these members,
  // so a change of signature here must agree with the method structures above.
  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void Find(const std::string& title, const ::Sorn::Core::AsyncActivationPtr& activation,
                      const ::Sorn::AsyncResult<typename FindMethod::Result>& result) = 0;
    virtual void Count(const ::Sorn::Core::AsyncActivationPtr& activation,
                       const ::Sorn::AsyncResult<typename CountMethod::Result>& result) = 0;
  };

  // Never called: introspection only reads the definitions.
  class Impl final : public AsyncServiceInterface {
   public:
    void Find(const std::string&, const ::Sorn::Core::AsyncActivationPtr&,
              const ::Sorn::AsyncResult<typename FindMethod::Result>& result) override {
      // Answers with the declared error, so that even an accidental call would end instead of
      // waiting for the deadline in the fixture.
      result.SetError(::Sorn::Std::MakeError<::Com::Morvex::Sorn::Std::Errors::NotFound>());
    }
    void Count(const ::Sorn::Core::AsyncActivationPtr&,
               const ::Sorn::AsyncResult<typename CountMethod::Result>& result) override {
      result.SetResult(0);
    }
  };

  static auto Methods() {
    using ::Sorn::Binding::Bind;
    // The using declaration above is needed: without it, the unqualified name would find this
    // class's own Bind(), which takes no template argument. Find stands before Count here, yet
    // introspection reports "count" before "find".
    return std::tuple{Bind<FindMethod>(&AsyncServiceInterface::Find),
                      Bind<CountMethod>(&AsyncServiceInterface::Count)};
  }

  static ::Sorn::Provider::AsyncApiInterfacePtr Bind() {
    // Makes a new Impl for each call, so providers built in the same test do not share an
    // implementation object.
    return ::Sorn::Binding::BindService<LibrarySvcOf>(std::make_shared<Impl>());
  }
};

using LibrarySvc = LibrarySvcOf<long long>;
using LibraryV2Svc = LibrarySvcOf<std::string>;

// A second service, for the order of registration.
struct ShelfSvc {
  static constexpr ::Sorn::Binding::ServiceDecl kDecl{"com.morvex.test", "Shelf", "Shelves."};
  struct ClearMethod {
    static constexpr ::Sorn::Binding::MethodDecl kDecl{ShelfSvc::kDecl.GetScope(), "Clear",
                                                       "Empties it."};
    using Input = ::Sorn::OperationInput;
    using Result = ::Sorn::Void;
  };
  // Has a body for its one method, so it can be instantiated and serves as its own implementation
  // in Bind().
  class AsyncServiceInterface {
   public:
    virtual ~AsyncServiceInterface() = default;
    virtual void Clear(const ::Sorn::Core::AsyncActivationPtr&,
                       const ::Sorn::AsyncResult<::Sorn::Void>& result) {
      result.SetResult(::Sorn::Void{});
    }
  };
  static auto Methods() {
    // Bind is written with its full namespace because this structure also has a member of that
    // name.
    return std::tuple{::Sorn::Binding::Bind<ClearMethod>(&AsyncServiceInterface::Clear)};
  }
  static ::Sorn::Provider::AsyncApiInterfacePtr Bind() {
    return ::Sorn::Binding::BindService<ShelfSvc>(std::make_shared<AsyncServiceInterface>());
  }
};

}  // namespace Com::Morvex::Test

namespace {

using namespace JsonTest;
using Sorn::BaseMessageList;
using Sorn::Progress;
using Sorn::Core::MethodResultPtr;
using Sorn::Data::DataValuePtr;
using Provider = Sorn::Provider::AsyncLocalProvider<>;

// The ids are spelled out instead of being read from the bindings, so a renamed service or error
// makes these tests fail. Clients address services by these exact strings.
const std::string kOperationSvc = "com.morvex.sorn.std.introspection.operation";
const std::string kProviderSvc = "com.morvex.sorn.std.introspection.provider";
const std::string kServiceSvc = "com.morvex.sorn.std.introspection.service";
const std::string kLibrary = "com.morvex.test.library";
const std::string kShelf = "com.morvex.test.shelf";
const std::string kNotFound = "com.morvex.sorn.std.errors.not_found";
const std::string kIse = "com.morvex.sorn.std.errors.internal_server_error";
const std::string kUnexpectedInput = "com.morvex.sorn.std.errors.unexpected_input";

// The cast is unchecked, so the caller must pass a structure, an error or another compound value.
// The outcome of the lookup and its messages are dropped; callers judge the value they get back.
DataValuePtr Field(const DataValuePtr& compound, const std::string& name) {
  DataValuePtr out;
  BaseMessageList ignored;
  std::static_pointer_cast<const Sorn::Data::CompoundValue>(compound)->GetField(name, out, ignored);
  return out;
}

// Needs a plain string value. An optional string, such as the "name" of a definition, must be
// unwrapped with GetValue() first.
std::string Text(const DataValuePtr& value) {
  return std::static_pointer_cast<const Sorn::Data::StringValue>(value)->GetValue();
}

// Keeps the order of the elements, so comparing the result with a vector checks the order as well
// as the contents.
std::vector<std::string> Texts(const DataValuePtr& list) {
  std::vector<std::string> out;
  for (const auto& element : *std::static_pointer_cast<const Sorn::Data::ListValue>(list)) {
    out.push_back(Text(element));
  }
  return out;
}

// Gives the expected side of a comparison: a definition taken straight from the bindings, in the
// value form the services return. A failed conversion is recorded but does not end the test.
DataValuePtr DefinitionValue(const Sorn::Data::DataDefinitionPtr& definition) {
  DataValuePtr value;
  BaseMessageList messages;
  EXPECT_TRUE(Sorn::Data::DefinitionToValueHelper::DefinitionToValue(definition, value, messages));
  return value;
}

// What Python's json makes of `body`: the script's output, the body in a
// file named by sys.argv[1].
std::string PythonJson(const std::string& body, const std::string& script) {
  // The process id in the names keeps test processes that run side by side from overwriting each
  // other's files. Calls within one process reuse the names, which works because each call
  // finishes before the next begins.
  const auto dir = std::filesystem::temp_directory_path();
  const auto bodyPath = dir / ("introspection-body-" + std::to_string(::getpid()) + ".json");
  const auto scriptPath = dir / ("introspection-script-" + std::to_string(::getpid()) + ".py");
  // Both streams are temporaries that close at the end of their statement, so the contents are on
  // file before Python starts.
  std::ofstream(bodyPath) << body;
  std::ofstream(scriptPath) << script;
  const std::string command = "python3 " + scriptPath.string() + " " + bodyPath.string();
  std::string out;
  // Reads standard output alone. If the pipe cannot be opened or the script fails early, the text
  // comes back empty or short and the caller's comparison fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  // The files can go now because pclose has waited for the script to end.
  std::filesystem::remove(bodyPath);
  std::filesystem::remove(scriptPath);
  return out;
}

// Runs calls one at a time on the test's own thread: the loop turns only inside Call, so nothing
// is answered between two calls.
class IntrospectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Provider> MakeProvider(
      const std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces) {
    return Provider::Create(Sorn::Asio::MakeServiceEnqueuer(service_), interfaces);
  }

  // One call through the provider, run until it is answered once.
  MethodResultPtr Call(const std::shared_ptr<Provider>& provider, const std::string& service,
                       const std::string& method, const DataValuePtr& input) {
    // The counter and the result are shared with the callback instead of being captured by
    // reference, so an answer that comes after the deadline does not write to locals of a call
    // that has returned.
    auto answers = std::make_shared<int>(0);
    auto result = std::make_shared<MethodResultPtr>();
    provider->Invoke(
        Sorn::Core::MethodIdentifier::Create(Sorn::Core::InterfaceIdentifier::Create(service),
                                             method),
        input,
        Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
        [this, answers, result](MethodResultPtr r, Progress, Sorn::Core::ResultContinuation) {
          // Counted rather than flagged, so that a second answer delivered before the loop ends is
          // noticed too.
          ++*answers;
          *result = std::move(r);
          // Lets Run() below return; without it each call would last until the deadline.
          service_.Stop();
        });
    // Bounds the wait. If no answer comes within ten seconds the timer stops the loop, the count
    // is still 0, and the expectation below names the service and method.
    const auto deadline =
        service_.CreateTimer(std::chrono::seconds(10), [this] { service_.Stop(); });
    service_.Run();
    EXPECT_EQ(*answers, 1) << service << " " << method;
    // Null when the deadline passed without an answer, which is why Ok and Checksum test the
    // pointer before using it.
    return *result;
  }

  // Shorthand for the fixture's own provider. The fields are wrapped in the structure name that
  // introspection reports for an operation's input.
  MethodResultPtr Call(const std::string& service, const std::string& method, Fields fields = {}) {
    return Call(provider_, service, method, Struct("operation-input", fields));
  }

  // The output of a call that must succeed.
  DataValuePtr Ok(const std::string& service, const std::string& method, Fields fields = {}) {
    const auto result = Call(service, method, fields);
    EXPECT_TRUE(result && !result->IsError())
        << service << " " << method << ": "
        << (result && result->GetError() ? result->GetError()->ToString() : "");
    // After a failure the test goes on with an empty string value, not a null pointer; the
    // expectation above has already recorded the error text.
    return result && !result->IsError() ? result->GetOutput() : Str("");
  }

  // Asks through the service, as a client would, not through the container. Gives an empty string
  // if the call fails.
  std::string Checksum(const std::shared_ptr<Provider>& provider) {
    const auto result = Call(provider, kProviderSvc, "get", Struct("operation-input", {}));
    return result && !result->IsError() ? Text(Field(result->GetOutput(), "checksum")) : "";
  }

  // The order of these four members matters, since they are initialized from top to bottom. The
  // loop must exist before a provider can post to it, and the checksum must be read before
  // RegisterServices adds to the container of bare_.
  Service service_;
  std::shared_ptr<Provider> bare_ = MakeProvider({Com::Morvex::Test::LibrarySvc::Bind()});
  std::string checksumBefore_ = bare_->GetContainer()->GetChecksum();
  std::shared_ptr<Provider> provider_ = Sorn::Provider::Introspection::RegisterServices(bare_);
};

TEST_F(IntrospectionTest, ProviderGetNamesTheProviderAndItsChecksum) {
  // Registration extends the provider it is given and returns the same object. After it, bare_ no
  // longer shows the state without introspection; only the saved checksum does.
  EXPECT_EQ(provider_, bare_);
  const auto info = Ok(kProviderSvc, "get");
  EXPECT_EQ(std::static_pointer_cast<const Sorn::Data::StructValue>(info)->GetName(),
            "com.morvex.sorn.std.introspection.provider.info");
  EXPECT_EQ(Text(Field(info, "id")), "AsyncLocalProvider");
  const std::string checksum = Text(Field(info, "checksum"));
  // The checksum is 32 lower-case hexadecimal digits.
  EXPECT_EQ(checksum.size(), 32U);
  EXPECT_EQ(checksum.find_first_not_of("0123456789abcdef"), std::string::npos) << checksum;
  EXPECT_EQ(checksum, provider_->GetContainer()->GetChecksum());
  // The introspection interfaces are covered too.
  EXPECT_NE(checksum, checksumBefore_);
  // A second request gives the same value: asking for the checksum does not change it.
  EXPECT_EQ(Checksum(provider_), checksum);
}

TEST_F(IntrospectionTest, ServiceListFollowsTheContainer) {
  const auto ids = Ok(kServiceSvc, "list");
  EXPECT_EQ(std::static_pointer_cast<const Sorn::Data::ListValue>(ids)->GetKind(),
            Sorn::Data::ListValue::kSet);
  std::vector<std::string> inContainer;
  provider_->GetContainer()->ForEach([&](const Sorn::Provider::AsyncApiInterfacePtr& iface) {
    inContainer.push_back(iface->GetIdentifier()->GetName());
  });
  // The first comparison ties the answer to the container's own iteration; the second fixes the
  // actual order, in which the library comes last although it was there before the introspection
  // services.
  EXPECT_EQ(Texts(ids), inContainer);
  EXPECT_EQ(Texts(ids),
            (std::vector<std::string>{kOperationSvc, kProviderSvc, kServiceSvc, kLibrary}));

  // Registering again leaves the container as it is.
  Sorn::Provider::Introspection::RegisterServices(provider_);
  EXPECT_EQ(Texts(Ok(kServiceSvc, "list")), inContainer);
}

TEST_F(IntrospectionTest, OperationNamesOfAService) {
  struct Case {
    std::string service;
    std::string method;
    std::string field;
    std::string id;
    std::vector<std::string> operations;
  };
  // Both ways to the operation names are covered, and the introspection services describe
  // themselves as well. The expected names are in alphabetical order, not in the order of
  // Methods().
  const std::vector<Case> cases = {
      {kServiceSvc, "get", "id", kProviderSvc, {"get"}},
      {kServiceSvc, "get", "id", kLibrary, {"count", "find"}},
      {kOperationSvc, "list", "service_id", kOperationSvc, {"get", "list"}},
      {kOperationSvc, "list", "service_id", kServiceSvc, {"get", "list"}},
  };
  for (const auto& c : cases) {
    const auto output = Ok(c.service, c.method, {{c.field, Str(c.id)}});
    // "get" wraps the names in a structure under "operations", while "list" returns the set
    // itself.
    const auto list = c.method == "get" ? Field(output, "operations") : output;
    EXPECT_EQ(Texts(list), c.operations) << c.service << " " << c.id;
    EXPECT_EQ(std::static_pointer_cast<const Sorn::Data::ListValue>(list)->GetKind(),
              Sorn::Data::ListValue::kSet);
  }
}

TEST_F(IntrospectionTest, OperationGetGivesTheDefinitionsWithTheStandardErrors) {
  // The order counts, because the names are compared as a vector.
  const std::vector<std::string> standard = {"com.morvex.sorn.std.errors.unexpected_input",
                                             "com.morvex.sorn.std.errors.operation_not_found", kIse,
                                             "com.morvex.sorn.std.errors.invalid_argument"};
  Sorn::Provider::AsyncApiInterfacePtr library;
  BaseMessageList messages;
  ASSERT_TRUE(provider_->GetContainer()->Find(Sorn::Core::InterfaceIdentifier::Create(kLibrary),
                                              library, messages));
  Sorn::Provider::AsyncApiMethodPtr find;
  // The method is fetched from the container so that its own definitions serve as the expected
  // values below.
  ASSERT_TRUE(library->GetMethod("find", find, messages));

  const auto info =
      Ok(kOperationSvc, "get", {{"service_id", Str(kLibrary)}, {"operation_id", Str("find")}});
  EXPECT_EQ(std::static_pointer_cast<const Sorn::Data::StructValue>(info)->GetName(),
            "com.morvex.sorn.std.introspection.operation.info");
  EXPECT_EQ(Field(info, "input_definition")->ToString(),
            DefinitionValue(find->GetInputDefinition())->ToString());
  EXPECT_EQ(Field(info, "output_definition")->ToString(),
            DefinitionValue(find->GetOutputDefinition())->ToString());
  // The output is the book structure with its two fields.
  const auto output = Field(info, "output_definition");
  EXPECT_EQ(Text(Field(output, "type")), "STRUCTURE");
  // The name of a definition is optional, so the expected text has to be wrapped in Opt as well.
  EXPECT_EQ(Field(output, "name")->ToString(),
            Opt(Str("com.morvex.test.library.book"))->ToString());

  const auto errors =
      std::static_pointer_cast<const Sorn::Data::ListValue>(Field(info, "error_definitions"));
  // A list and not a set, unlike the operation names: the position carries meaning, with declared
  // errors first.
  EXPECT_EQ(errors->GetKind(), Sorn::Data::ListValue::kList);
  std::vector<std::string> names;
  for (const auto& error : *errors) {
    EXPECT_EQ(Text(Field(error, "type")), "ERROR");
    names.push_back(
        Text(std::static_pointer_cast<const Sorn::Data::OptionalValue>(Field(error, "name"))
                 ->GetValue()));
  }
  // For "find" this makes one declared error plus four standard ones, the five elements asserted
  // below.
  std::vector<std::string> expected = {kNotFound};
  expected.insert(expected.end(), standard.begin(), standard.end());
  EXPECT_EQ(names, expected);
  // The declared error keeps its fields; the four standard ones have none.
  const std::vector<DataValuePtr> elements(errors->begin(), errors->end());
  // Must stop the test on failure, since the elements are indexed next.
  ASSERT_EQ(elements.size(), 5U);
  EXPECT_EQ(elements[0]->ToString(),
            DefinitionValue(Com::Morvex::Sorn::Std::Errors::NotFound::GetDefinition())->ToString());
  for (std::size_t i = 1; i < elements.size(); ++i) {
    // The fields are present but empty, which is different from an unset optional. In JSON they
    // appear as {} and not as null.
    EXPECT_EQ(Field(elements[i], "fields")->ToString(), Opt(List({}, 3))->ToString());
  }

  // An operation that declares no error: the four standard ones alone.
  const auto providerGet =
      Ok(kOperationSvc, "get", {{"service_id", Str(kProviderSvc)}, {"operation_id", Str("get")}});
  names.clear();
  for (const auto& error : *std::static_pointer_cast<const Sorn::Data::ListValue>(
           Field(providerGet, "error_definitions"))) {
    names.push_back(
        Text(std::static_pointer_cast<const Sorn::Data::OptionalValue>(Field(error, "name"))
                 ->GetValue()));
  }
  EXPECT_EQ(names, standard);
}

// Flattens each message into one row: id, default text, then the arguments. An unknown service "X"
// gives {"sorn.provider.interface.unknown", "Unknown interface: X", "X"}.
std::vector<std::vector<std::string>> MessagesOf(
    const std::shared_ptr<const Sorn::Data::ErrorValue>& error) {
  std::vector<std::vector<std::string>> out;
  for (const auto& message :
       *std::static_pointer_cast<const Sorn::Data::ListValue>(Field(error, "messages"))) {
    std::vector<std::string> row = {Text(Field(message, "id")),
                                    Text(Field(message, "default_message"))};
    for (const auto& arg : Texts(Field(message, "args"))) row.push_back(arg);
    out.push_back(row);
  }
  return out;
}

TEST_F(IntrospectionTest, UnknownServicesAndOperationsAreNotFound) {
  struct Case {
    std::string service;
    std::string method;
    DataValuePtr input;
    std::vector<std::string> message;
  };
  // The cases include "com.morvex.test", which is the scope of a registered service but not a
  // service, so a prefix does not match. A missing operation carries two arguments, the service
  // and the operation, where an unknown service carries one.
  const std::vector<Case> cases = {
      {kServiceSvc,
       "get",
       Struct("operation-input", {{"id", Str("X")}}),
       {"sorn.provider.interface.unknown", "Unknown interface: X", "X"}},
      {kServiceSvc,
       "get",
       Struct("operation-input", {{"id", Str("")}}),
       {"sorn.provider.interface.unknown", "Unknown interface: ", ""}},
      {kOperationSvc,
       "list",
       Struct("operation-input", {{"service_id", Str("com.morvex.test")}}),
       {"sorn.provider.interface.unknown", "Unknown interface: com.morvex.test",
        "com.morvex.test"}},
      {kOperationSvc,
       "get",
       Struct("operation-input", {{"service_id", Str("X")}, {"operation_id", Str("find")}}),
       {"sorn.provider.interface.unknown", "Unknown interface: X", "X"}},
      // Names are exact byte strings: letter case counts.
      {kOperationSvc,
       "get",
       Struct("operation-input", {{"service_id", Str(kLibrary)}, {"operation_id", Str("Find")}}),
       {"sorn.async.api.interface.missing.method",
        "Interface missing method: com.morvex.test.library[Find]", kLibrary, "Find"}},
  };
  for (const auto& c : cases) {
    const auto result = Call(provider_, c.service, c.method, c.input);
    ASSERT_TRUE(result && result->IsError()) << c.message[1];
    const auto& error = result->GetError();
    EXPECT_EQ(error->GetName(), kNotFound);
    EXPECT_EQ(Field(error, "error_type")->ToString(), Opt(Str("NOT_FOUND"))->ToString());
    EXPECT_EQ(Field(error, "data")->ToString(), Unset()->ToString());
    // Compares the whole list, so an additional message would fail the case too.
    EXPECT_EQ(MessagesOf(error), std::vector<std::vector<std::string>>{c.message});
  }
}

// Inputs are checked strictly before the services see them.
TEST_F(IntrospectionTest, UndeclaredInputFieldsAreRefused) {
  // "service_id" is a real field name, but of the operation service; this one expects "id".
  const auto wrongName = Call(kServiceSvc, "get", {{"service_id", Str(kLibrary)}});
  ASSERT_TRUE(wrongName->IsError());
  EXPECT_EQ(wrongName->GetError()->GetName(), kUnexpectedInput);
  // The provider's "get" declares no fields, so a single one is already too many.
  const auto extra = Call(kProviderSvc, "get", {{"id", Str("x")}});
  ASSERT_TRUE(extra->IsError());
  EXPECT_EQ(extra->GetError()->GetName(), kUnexpectedInput);
}

TEST_F(IntrospectionTest, ChecksumFollowsTheDefinitionsNotTheRegistrationOrder) {
  using Com::Morvex::Test::LibrarySvc;
  using Com::Morvex::Test::LibraryV2Svc;
  using Com::Morvex::Test::ShelfSvc;
  using Sorn::Provider::Introspection::RegisterServices;
  // The same two services in opposite order; the checksums must agree.
  const auto first = RegisterServices(MakeProvider({LibrarySvc::Bind(), ShelfSvc::Bind()}));
  const auto second = RegisterServices(MakeProvider({ShelfSvc::Bind(), LibrarySvc::Bind()}));
  // Differs from the first provider only in the type of a book's year, string instead of long
  // long.
  const auto changed = RegisterServices(MakeProvider({LibraryV2Svc::Bind(), ShelfSvc::Bind()}));
  EXPECT_EQ(Checksum(first), Checksum(second));
  EXPECT_NE(Checksum(first), Checksum(changed));
  // The fixture's provider has no Shelf, so the set of services counts as well as their
  // definitions.
  EXPECT_NE(Checksum(first), Checksum(provider_));
}

// The container goes with its provider; a service still held answers
// internal_server_error without fields.
TEST_F(IntrospectionTest, ContainerGoneGivesInternalServerError) {
  namespace Impl = Sorn::Provider::Introspection::Impl;
  namespace Bindings = Sorn::Provider::Introspection::Bindings;
  // Outlives the block below, where the one shared owner of the container is destroyed. From then
  // on the weak pointer is expired, which is the state the services must cope with.
  std::weak_ptr<const Sorn::Provider::AsyncApiInterfaceContainer> gone;
  {
    auto container = Sorn::Provider::AsyncApiInterfaceConcurrentContainer<>::Create({});
    gone = container;
  }
  std::vector<std::shared_ptr<const Sorn::Data::ErrorValue>> errors;
  // The first parameter is generic because the five calls have different result types; one
  // callback can then collect all their errors.
  const auto keep = [&errors](auto, std::shared_ptr<const Sorn::Data::ErrorValue> error, Progress) {
    errors.push_back(std::move(error));
  };
  // The implementations are called directly, without provider or loop. Nothing is run before the
  // errors are counted, so each call has to answer before it returns.
  Impl::ProviderSvc::AsyncServiceImpl("p", gone).Get(
      nullptr, Sorn::AsyncResult<Bindings::ProviderSvc::GetMethod::Result>(keep, {}));
  Impl::ServiceSvc::AsyncServiceImpl service(gone);
  service.List(nullptr, Sorn::AsyncResult<Bindings::ServiceSvc::ListMethod::Result>(keep, {}));
  service.Get(kLibrary, nullptr,
              Sorn::AsyncResult<Bindings::ServiceSvc::GetMethod::Result>(keep, {}));
  Impl::OperationSvc::AsyncServiceImpl operation(gone);
  operation.List(kLibrary, nullptr,
                 Sorn::AsyncResult<Bindings::OperationSvc::ListMethod::Result>(keep, {}));
  operation.Get(kLibrary, "find", nullptr,
                Sorn::AsyncResult<Bindings::OperationSvc::GetMethod::Result>(keep, {}));
  // Five calls, one error each: one from the provider service, two from the service service and
  // two from the operation service.
  ASSERT_EQ(errors.size(), 5U);
  for (const auto& error : errors) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetName(), kIse);
    EXPECT_TRUE(error->GetFields().empty());
  }
}

// The info structure names data_definition three times; the three places
// share one definition, whose self-references are structure references.
TEST_F(IntrospectionTest, OperationInfoDefinitionSharesOneDataDefinition) {
  using Sorn::Data::StructDefinition;
  const auto info = std::dynamic_pointer_cast<const StructDefinition>(
      Sorn::Provider::Introspection::Bindings::OperationSvc::Info::GetDefinition());
  ASSERT_TRUE(info && info->GetFields());
  const auto& fields = *info->GetFields();
  const auto input = fields.at("input_definition");
  // Compares pointers, not contents: the input and output fields must hold the very same
  // definition object.
  EXPECT_EQ(input, fields.at("output_definition"));
  const auto list =
      std::dynamic_pointer_cast<const Sorn::Data::ListDefinition>(fields.at("error_definitions"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetElementType(), input);
  const auto dataDefinition = std::dynamic_pointer_cast<const StructDefinition>(input);
  ASSERT_TRUE(dataDefinition);
  EXPECT_EQ(dataDefinition->GetName(),
            "com.morvex.sorn.std.introspection.operation.data_definition");
  // Follows the recursion by hand: element_definition is an optional, its element is a structure
  // reference, and the target of that reference is the data definition where the walk began. A
  // definition that spelled itself out in place would have no end.
  const auto element = std::dynamic_pointer_cast<const Sorn::Data::OptionalDefinition>(
      dataDefinition->GetFields()->at("element_definition"));
  ASSERT_TRUE(element);
  const auto ref =
      std::dynamic_pointer_cast<const Sorn::Data::StructRefDefinition>(element->GetElementType());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->GetTarget(), input);
}

// What a client reads: the JSON-RPC bodies of operation get and service list
// as the protocol layer writes them, parsed by Python's json.
TEST_F(IntrospectionTest, BodiesAreJsonThatClientsRead) {
  namespace Json = Sorn::Protocol::Json;
  const std::string id = "7";
  const auto operation =
      Call(kOperationSvc, "get", {{"service_id", Str(kLibrary)}, {"operation_id", Str("find")}});
  JsonTest::Output clean;
  ASSERT_TRUE(Json::JsonApiDirectResponseSerializer<Json::Secure>().SerializeResult(
      &id, operation, clean.Range(), false));
  // The script sorts the field names, so the expected text does not depend on their order in the
  // body. The error names are left unsorted because their order is part of the result. An unset
  // element_definition reads as None, and the fields of the first standard error as {}.
  EXPECT_EQ(PythonJson(clean.Text(), R"py(import json, sys
d = json.load(open(sys.argv[1]))
o = d["result"]["output"]
i, r = o["input_definition"], o["output_definition"]
print(d["jsonrpc"], d["id"])
print(i["type"], i["name"], sorted(i["fields"]), i["fields"]["title"]["type"])
print(r["name"], sorted(r["fields"]), r["fields"]["year"]["type"], r["element_definition"])
print(",".join(e["name"] for e in o["error_definitions"]))
print(sorted(o["error_definitions"][0]["fields"]), o["error_definitions"][1]["fields"])
)py"),
            "2.0 7\n"
            "STRUCTURE operation-input ['title'] STRING\n"
            "com.morvex.test.library.book ['title', 'year'] LONG None\n"
            "com.morvex.sorn.std.errors.not_found,com.morvex.sorn.std.errors.unexpected_input,"
            "com.morvex.sorn.std.errors.operation_not_found,"
            "com.morvex.sorn.std.errors.internal_server_error,"
            "com.morvex.sorn.std.errors.invalid_argument\n"
            "['data', 'error_type', 'messages'] {}\n");

  JsonTest::Output tagged;
  // A set is written as an ordinary JSON array, in the order the service gave.
  ASSERT_TRUE(Json::JsonApiResponseSerializer<Json::Secure>().SerializeResult(
      &id, Call(kServiceSvc, "list"), tagged.Range(), false));
  EXPECT_EQ(PythonJson(tagged.Text(), R"py(import json, sys
print(json.load(open(sys.argv[1]))["result"]["output"])
)py"),
            "['com.morvex.sorn.std.introspection.operation', "
            "'com.morvex.sorn.std.introspection.provider', "
            "'com.morvex.sorn.std.introspection.service', 'com.morvex.test.library']\n");

  JsonTest::Output notFound;
  // A failed call still serializes successfully: the error stands under "result" in the place of
  // "output".
  ASSERT_TRUE(Json::JsonApiDirectResponseSerializer<Json::Secure>().SerializeResult(
      &id, Call(kServiceSvc, "get", {{"id", Str("X")}}), notFound.Range(), false));
  EXPECT_EQ(PythonJson(notFound.Text(), R"py(import json, sys
e = json.load(open(sys.argv[1]))["result"]["error"]
print(e["error_type"], [(m["id"], m["default_message"], m["args"]) for m in e["messages"]])
)py"),
            "NOT_FOUND [('sorn.provider.interface.unknown', 'Unknown interface: X', ['X'])]\n");
}

}  // namespace

namespace {

// The binding forms the introspection results need: sets of names and
// definitions.
TEST(IntrospectionBindingForms, SetsAndDefinitions) {
  using Sorn::Binding::FromValue;
  using Sorn::Binding::ToValue;
  DataValuePtr value;
  BaseMessageList messages;
  // The C++ set is already sorted, so "b", "a" is written as "a", "b".
  ASSERT_TRUE(ToValue(std::set<std::string>{"b", "a"}, value, messages));
  EXPECT_EQ(value->ToString(), List({Str("a"), Str("b")}, 2)->ToString());
  // A set has no definition kind of its own; it is described as a list of its element type.
  EXPECT_EQ(Sorn::Binding::DefinitionOf<std::set<std::string>>()->ToString(),
            Sorn::Data::ListDefinition::Create(Sorn::Data::StringDefinition::Create())->ToString());

  // Starts with an element that must be gone afterwards: reading replaces the contents instead of
  // adding to them. The repeated "b" in the input is accepted and collapses, leaving two names.
  std::set<std::string> names{"stale"};
  EXPECT_TRUE(FromValue(List({Str("b"), Str("a"), Str("b")}, 1), names, messages));
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(FromValue(Str(""), names, messages));
  EXPECT_TRUE(names.empty());
  // A lone integer is refused rather than taken as a set of one element.
  EXPECT_FALSE(FromValue(Int(1), names, messages));

  // A definition is only ever written; reading one is refused.
  Sorn::Data::DataDefinitionPtr definition;
  messages.clear();
  EXPECT_FALSE(
      FromValue(DefinitionValue(Sorn::Data::StringDefinition::Create()), definition, messages));
  // The refused read leaves the target null.
  EXPECT_FALSE(definition);
  // A null definition in a result is our own fault: the conversion fails.
  Sorn::Provider::Introspection::Bindings::OperationSvc::Info info;
  // Only the input is filled in, so the output definition stays null and the conversion has
  // exactly one message to give.
  info.input_definition = Sorn::Data::StringDefinition::Create();
  // Drops what the refused read above may have left, since the number of messages is checked next.
  messages.clear();
  EXPECT_FALSE(ToValue(info, value, messages));
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages.front().id, "sorn.data.unset.non.optional.field");
  // The argument names the type of the missing value, data_definition, and not the field
  // output_definition.
  EXPECT_EQ(
      messages.front().args,
      std::vector<std::string>{"com.morvex.sorn.std.introspection.operation.data_definition"});
}

}  // namespace
