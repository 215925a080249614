/*
 * Checks how authentication metadata is read from JSON and how a container keeps the results under
 * source ids. The reader tests parse text in memory and look at the returned flag, the messages
 * and the components handed to a callback. The container tests write files into a temporary
 * directory, load them with Create or AddFileSource, then query, reload or delete them; a null
 * error means success. Error ids, texts and offsets are compared literally, so a change of wording
 * or of the pylo.json fixture breaks expectations here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sorn/metadata/store/AuthenticationContainer.h"
#include "sorn/metadata/store/AuthenticationReader.h"
#include "tests/sorn/metadata/store/TestFiles.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace AuthenticationCases {
namespace {

namespace Auth = Sorn::Provider::Metadata::Authentication;
namespace Types = Com::Morvex::Sorn::Metadata::Authentication;
using MetadataTest::Describe;
using MetadataTest::Short;
using Sorn::Provider::Metadata::JsonDocument;
using Strings = std::vector<std::string>;

// The file's CRC-32 as Python's zlib.crc32 gives it.
constexpr char kPyloFingerprint[] = "6bb412ad";

// What one read left behind. Messages can be present even when ok is true, so a test that cares
// about both has to look at both.
struct Read {
  bool ok = false;
  Strings messages;
  std::map<std::string, std::shared_ptr<const Types::ComponentInfo>> components;
};

// The parse result is not checked here: the document goes to the reader even when parsing failed,
// because reporting the parse error is the reader's own job and is tested through its messages.
Read ReadText(const std::string& text) {
  JsonDocument document;
  document.Parse(text.data(), text.size());
  Read read;
  Sorn::BaseMessageList messages;
  read.ok = Auth::ReadMetadataDocument(
      document,
      [&](const std::string& name, const std::shared_ptr<const Types::ComponentInfo>& info) {
        // Components arrive through the callback by name; a repeated name would replace the
        // earlier entry in this map.
        read.components[name] = info;
      },
      messages);
  read.messages = Short(messages);
  return read;
}

// Builds a valid document around one component "c" with one scheme "s1". The members are pasted
// right after the closed schemes object, so they must be empty or begin with a comma, as in ,
// "packages": {"p": ["s1"]}.
std::string Component(const std::string& members) {
  return R"({"authentication": {"component": {"name": "c", "schemes": {"s1": )"
         R"({"authenticationScheme": "x", "type": "SESSIONLESS"}})" +
         members + "}}}";
}

const char kMissing[] = "sorn.metadata.json.missing.field";
const char kInvalid[] = "sorn.metadata.json.invalid.field";

TEST(AuthenticationReaderTest, FaultsAndTheirMessages) {
  struct Case {
    const char* label;
    std::string text;
    // The tail is enough because an absent product adds a message of its own without failing the
    // read, so the message of the tested fault need not be the first.
    Strings last;  // the messages' tail
  };
  // The numbers of a parse error are RapidJSON's error code and the offset: in {"a":} the brace at
  // offset 5 stands where a value belongs, hence {3,5}. An operation id needs a dot before the
  // operation name, and the service left over needs one too: "list" fails at the first rule,
  // "b.list" passes it but leaves the service "b", which fails at the second.
  const std::vector<Case> cases{
      {"parse error", R"({"a":})", {"sorn.metadata.authentication.parse.error{3,5}"}},
      {"no authentication", "{}", {"sorn.metadata.json.missing.field{authentication}"}},
      {"authentication array",
       R"({"authentication": []})",
       {std::string(kInvalid) + "{authentication}"}},
      {"root array", "[]", {std::string(kInvalid) + "{authentication}"}},
      {"component not an object",
       R"({"authentication": {"product": {"name": "p"}, "component": 1}})",
       {std::string(kInvalid) + "{component}"}},
      {"name not a string",
       R"({"authentication": {"component": {"name": 5}}})",
       {std::string(kInvalid) + "{name}"}},
      {"schemes not an object",
       R"({"authentication": {"component": {"name": "c", "schemes": 5}}})",
       {std::string(kInvalid) + "{schemes}"}},
      {"scheme not an object",
       R"({"authentication": {"component": {"name": "c", "schemes": {"s1": "x"}}}})",
       {std::string(kInvalid) + "{s1}"}},
      {"bad scheme type",
       R"({"authentication": {"component": {"name": "c", "schemes": {"s1": {"authenticationScheme": "x", "type": "_UNKNOWN"}}}}})",
       {"sorn.metadata.json.invalid.enum.value{type}"}},
      {"scheme type not a string",
       R"({"authentication": {"component": {"name": "c", "schemes": {"s1": {"authenticationScheme": "x", "type": 1}}}}})",
       {std::string(kInvalid) + "{type}"}},
      {"session aware without manager",
       R"({"authentication": {"component": {"name": "c", "schemes": {"s1": {"authenticationScheme": "x", "type": "SessionAware"}}}}})",
       {std::string(kMissing) + "{sessionManager}"}},
      {"operation key without dot",
       Component(R"(, "operations": {"list": ["s1"]})"),
       {"sorn.metada.authentication.invalid.operation.id{list}"}},
      {"service of operation without dot",
       Component(R"(, "operations": {"b.list": ["s1"]})"),
       {"sorn.metada.authentication.invalid.service.id{b}"}},
      {"unknown scheme",
       Component(R"(, "packages": {"p": ["s2"]})"),
       {"sorn.metadata.authentication.json.unknown.schema.name{s2}"}},
      {"scheme list not an array",
       Component(R"(, "services": {"a.b": "s1"})"),
       {std::string(kInvalid) + "{services}"}},
      {"scheme name not a string",
       Component(R"(, "packages": {"p": [1]})"),
       {std::string(kInvalid) + "{packages}"}},
  };
  for (const auto& c : cases) {
    const Read read = ReadText(c.text);
    EXPECT_FALSE(read.ok) << c.label;
    // Stops the test when there are fewer messages than expected; the iterator arithmetic below
    // would otherwise start before begin().
    ASSERT_GE(read.messages.size(), c.last.size()) << c.label;
    EXPECT_EQ(Strings(read.messages.end() - static_cast<long>(c.last.size()), read.messages.end()),
              c.last)
        << c.label;
  }
}

// The document is complete at offset 21, and the stray x at offset 23 makes it a parse error. The
// list is compared whole: a reader that went on after the error would add the missing product and
// component messages.
TEST(AuthenticationReaderTest, ParseErrorIsTheOnlyMessage) {
  EXPECT_EQ(ReadText(R"({"authentication": {}} x)").messages,
            Strings{"sorn.metadata.authentication.parse.error{2,23}"});
}

// An empty authentication object reads successfully, with both absent blocks noted as messages and
// the callback not called. This differs from {}, where authentication itself is absent and the
// read fails.
TEST(AuthenticationReaderTest, AbsentBlocksAreReadAsNothing) {
  const Read read = ReadText(R"({"authentication": {}})");
  EXPECT_TRUE(read.ok);
  EXPECT_TRUE(read.components.empty());
  EXPECT_EQ(read.messages,
            (Strings{std::string(kMissing) + "{product}", std::string(kMissing) + "{component}"}));
}

TEST(AuthenticationReaderTest, SchemeTypesInAnyCase) {
  // Neither case nor the underscore matters: the three spellings must end as the same code.
  for (const char* type : {"session_aware", "SessionAware", "sessionaware"}) {
    const Read read =
        ReadText(std::string(R"({"authentication": {"component": {"name": "c", "schemes": {"s": )"
                             R"({"authenticationScheme": "x", "sessionManager": "m", "type": ")") +
                 type + R"("}}, "packages": {"p": ["s"]}}}})");
    ASSERT_TRUE(read.ok) << type;
    // Schemes are reached through a package that lists them, which is why the inputs carry a
    // packages block.
    const auto& scheme = read.components.at("c")->packages.at("p")->schemes.front();
    EXPECT_EQ(scheme->scheme_type.code,
              Types::AuthenticationInfoEnumerations::SchemeType::SESSION_AWARE);
    EXPECT_EQ(scheme->session_manager, std::optional<std::string>("m"));
  }
  // A sessionless scheme ignores a session manager.
  const Read read = ReadText(
      R"({"authentication": {"component": {"name": "c", "schemes": {"s": {"authenticationScheme": "x", "type": "SESSIONLESS", "sessionManager": "m"}}, "packages": {"p": ["s"]}}}})");
  ASSERT_TRUE(read.ok);
  EXPECT_FALSE(read.components.at("c")->packages.at("p")->schemes.front()->session_manager);
}

// Entries of the three blocks are merged into one tree. "a.b.list" alone creates package "a",
// service "a.b" and operation "list", while "p.q" is named by both operations and services and
// must stay one service.
TEST(AuthenticationReaderTest, OperationsMakeTheirServicesAndPackages) {
  const Read read =
      ReadText(Component(R"(, "operations": {"a.b.list": ["s1"], "p.q.get": ["s1", "s1"]},)"
                         R"( "services": {"p.q": [], "p.r": ["s1"]}, "packages": {"p": ["s1"]})"));
  ASSERT_TRUE(read.ok) << ::testing::PrintToString(read.messages);
  const auto& packages = read.components.at("c")->packages;
  ASSERT_EQ(packages.size(), 2u);
  const auto& a = packages.at("a");
  // Package "a" and service "a.b" exist just because of the operation, so they have no schemes of
  // their own; "s1" stays with the operation and is not passed up.
  EXPECT_TRUE(a->schemes.empty());
  EXPECT_TRUE(a->services.at("a.b")->schemes.empty());
  EXPECT_EQ(a->services.at("a.b")->operations.at("list")->schemes.front()->scheme, "x");
  const auto& p = packages.at("p");
  EXPECT_EQ(p->schemes.size(), 1u);
  // "p.q" and "p.r": the empty scheme list of "p.q" neither drops the service nor removes the
  // operation read for it.
  EXPECT_EQ(p->services.size(), 2u);
  // Repetitions are kept, and every entry is the one scheme object.
  const auto& get = p->services.at("p.q")->operations.at("get")->schemes;
  ASSERT_EQ(get.size(), 2u);
  EXPECT_EQ(get.front(), get.back());
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// container and loads what it needs.
class AuthenticationContainerTest : public ::testing::Test {
 protected:
  // The type is a plain int so that a test can also pass a value the container does not know: 0 is
  // a file, 1 is refused as unsupported and 7 as an invalid argument.
  std::shared_ptr<const Auth::CreateSpec> Spec(const std::string& path, int type = 0) {
    auto spec = std::make_shared<Auth::CreateSpec>();
    spec->description = "d";
    spec->type = Types::SourceSvc::SourceType(type);
    spec->filepath = path;
    return spec;
  }

  MetadataTest::TempDir dir_;
  Auth::JsonMetadataContainer container_;
};

TEST_F(AuthenticationContainerTest, LoadsAFileWithItsFingerprint) {
  const std::string path = dir_.Write("pylo.json", MetadataTest::Fixture("pylo.json"));
  EXPECT_EQ(Auth::AddFileSource("pylo", path, container_), nullptr);
  EXPECT_EQ(container_.List(), std::list<std::string>{"pylo"});
  const auto info = container_.Get("pylo");
  ASSERT_TRUE(info);
  // The caller gives no description; AddFileSource leaves one equal to the id.
  EXPECT_EQ(info->description, "pylo");
  EXPECT_EQ(info->filepath, std::optional<std::string>(path));
  EXPECT_EQ(info, container_.Get("pylo"));
  // The fingerprint depends on the file's bytes, so any edit of pylo.json, even of white space,
  // needs a new constant here and new derived values in the fingerprint tests.
  EXPECT_EQ(container_.GetComponentFingerprint("pylo"), kPyloFingerprint);
  const auto component = container_.GetComponent("pylo");
  ASSERT_TRUE(component);
  EXPECT_EQ(component->fingerprint, kPyloFingerprint);
  EXPECT_EQ(container_.ListPackages(), std::list<std::string>{"com.morvex.stats.provider"});
  EXPECT_EQ(container_.ListServices(),
            (std::list<std::string>{"com.morvex.stats.provider.counters",
                                    "com.morvex.stats.provider.queries"}));
  EXPECT_EQ(container_.ListOperations("com.morvex.stats.provider.counters"),
            std::optional(std::list<std::string>{"list"}));
  // A known service without operations gives an empty list, whereas an unknown service gives no
  // list at all; callers can tell the two apart.
  EXPECT_EQ(container_.ListOperations("com.morvex.stats.provider.queries"),
            std::optional(std::list<std::string>{}));
  EXPECT_EQ(container_.ListOperations("nothing"), std::nullopt);
  EXPECT_TRUE(container_.GetOperation("com.morvex.stats.provider.counters", "list"));
  EXPECT_FALSE(container_.GetOperation("com.morvex.stats.provider.counters", "get"));
}

// The cases run in order on one container that already holds "a". Since "b" is tried several
// times, a failed attempt that stored something would turn the next expected error into
// already_exists.
TEST_F(AuthenticationContainerTest, FailedSourcesAreNeverStored) {
  const std::string good = dir_.Write("good.json", R"({"authentication": {}})");
  ASSERT_EQ(container_.Create("a", Spec(good)), nullptr);
  const std::string bad = dir_.Write("bad.json", R"({"authentication": )");
  struct Case {
    const char* label;
    std::string id;
    std::shared_ptr<const Auth::CreateSpec> spec;
    Strings error;
  };
  // "existing id" deliberately points at the broken file: already_exists instead of a parse error
  // shows that the id is checked before the content counts. The two wrong types use the good file,
  // so the type alone is the reason for refusal. The text {"authentication": and a space is 19
  // characters long, so its parse error lies at the end, offset 19.
  const std::vector<Case> cases{
      {"existing id",
       "a",
       Spec(bad),
       {"com.morvex.sorn.std.errors.already_exists",
        "sorn.metada.authentication.source.exists{a}|Authentication source already exists: a"}},
      {"missing file",
       "b",
       Spec(dir_.Path("none.json")),
       {"com.morvex.sorn.std.errors.not_found",
        "sorn.metada.authentication.source.file.not.found{" + dir_.Path("none.json") +
            "}|Authentication source file not found: " + dir_.Path("none.json")}},
      {"a directory",
       "b",
       Spec(dir_.Path("")),
       {"com.morvex.sorn.std.errors.not_found",
        "sorn.metada.authentication.source.file.not.found{" + dir_.Path("") +
            "}|Authentication source file not found: " + dir_.Path("")}},
      {"not JSON",
       "b",
       Spec(bad),
       {"com.morvex.sorn.std.errors.invalid_argument",
        "sorn.metadata.authentication.parse.error{3,19}|Authentication source file parse error "
        ": 3 at 19"}},
      {"remote", "b", Spec(good, 1), {"com.morvex.sorn.std.errors.unsupported"}},
      {"unknown type", "b", Spec(good, 7), {"com.morvex.sorn.std.errors.invalid_argument"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(container_.Create(c.id, c.spec)), c.error) << c.label;
  }
  EXPECT_EQ(container_.List(), std::list<std::string>{"a"});
  EXPECT_FALSE(container_.Get("b"));
  EXPECT_EQ(Describe(container_.Delete("b")),
            (Strings{"com.morvex.sorn.std.errors.not_found",
                     "sorn.metada.authentication.source.not.found{b}|Authentication source not "
                     "found: b"}));
  EXPECT_EQ(container_.Delete("a"), nullptr);
  EXPECT_TRUE(container_.List().empty());
}

TEST_F(AuthenticationContainerTest, FingerprintsOfSourcesAndContainer) {
  // With no sources there is nothing to hash, and the CRC-32 of no bytes is zero.
  EXPECT_EQ(container_.Fingerprint(std::nullopt), "00000000");
  const std::string empty = dir_.Write("empty.json", "");
  // An empty file is no JSON: it does not load.
  EXPECT_NE(container_.Create("e", Spec(empty)), nullptr);
  const std::string path = dir_.Write("pylo.json", MetadataTest::Fixture("pylo.json"));
  ASSERT_EQ(container_.Create("a", Spec(path)), nullptr);
  ASSERT_EQ(container_.Create("b", Spec(path)), nullptr);
  // zlib.crc32(b"6bb412ad") and zlib.crc32(b"6bb412ad6bb412ad").
  EXPECT_EQ(container_.Fingerprint("a"), "727539d5");
  EXPECT_EQ(container_.Fingerprint(std::nullopt), "d98e8ef1");
  // An unknown id gives an empty string, not an error and not the zeros of an empty container.
  EXPECT_EQ(container_.Fingerprint("x"), "");
}

TEST_F(AuthenticationContainerTest, QueriesAcrossSources) {
  // Despite its name, the packages argument is the JSON of the operations block. The file's name
  // becomes the scheme's name, so a query result tells which source it came from.
  const auto file = [&](const std::string& name, const std::string& packages) {
    return dir_.Write(name, R"({"authentication": {"component": {"name": "c", "schemes": )"
                            R"({"s": {"authenticationScheme": ")" +
                                name + R"(", "type": "SESSIONLESS"}}, "operations": )" + packages +
                                "}}}");
  };
  // Source "a" holds service p.s without operation "get"; "b" has it in a
  // later package as well.
  ASSERT_EQ(container_.Create("b", Spec(file("b", R"({"p.s.get": ["s"], "q.s.x": ["s"]})"))),
            nullptr);
  // Loaded after "b" on purpose: the results below still put "a" first, so sources are searched by
  // id and not in order of loading.
  ASSERT_EQ(container_.Create("a", Spec(file("a", R"({"p.s.list": ["s"]})"))), nullptr);
  EXPECT_EQ(container_.ListComponents(), (std::list<std::string>{"c", "c"}));
  EXPECT_EQ(container_.ListPackages(), (std::list<std::string>{"p", "p", "q"}));
  EXPECT_EQ(container_.ListServices(), (std::list<std::string>{"p.s", "p.s", "q.s"}));
  EXPECT_EQ(container_.GetComponent("c")
                ->info->packages.at("p")
                ->services.at("p.s")
                ->operations.at("list")
                ->schemes.front()
                ->scheme,
            "a");
  // The listing comes from the first source that has the service: "a" gives "list", and the "get"
  // of "b" is not merged in.
  EXPECT_EQ(container_.ListOperations("p.s"), std::optional(std::list<std::string>{"list"}));
  // Looking up one operation does go on past a source that has the service but not the operation,
  // so "get" is found in "b".
  const auto get = container_.GetOperation("p.s", "get");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->schemes.front()->scheme, "b");
  EXPECT_FALSE(container_.GetComponent("d"));
  EXPECT_EQ(container_.GetComponentFingerprint("d"), "");
}

TEST_F(AuthenticationContainerTest, ReloadKeepsWhatNoLongerLoads) {
  const std::string a =
      dir_.Write("a.json", R"({"authentication": {"component": {"name": "old"}}})");
  const std::string b =
      dir_.Write("b.json", R"({"authentication": {"component": {"name": "old"}}})");
  ASSERT_EQ(container_.Create("a", Spec(a)), nullptr);
  ASSERT_EQ(container_.Create("b", Spec(b)), nullptr);
  // Taken before the reload to show that a result a caller holds stays usable afterwards.
  const auto held = container_.GetComponent("old");
  std::filesystem::remove(a);
  dir_.Write("b.json", R"({"authentication": {"component": {"name": "new"}}})");
  // The lost file is not reported: the call succeeds although "a" could not be read again.
  EXPECT_EQ(container_.Reload(std::nullopt), nullptr);
  EXPECT_EQ(container_.ListComponents(), (std::list<std::string>{"old", "new"}));
  EXPECT_TRUE(held->info);
  EXPECT_EQ(Describe(container_.Reload("x"))[0], "com.morvex.sorn.std.errors.not_found");
}

}  // namespace

}  // namespace AuthenticationCases
