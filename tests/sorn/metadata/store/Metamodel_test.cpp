/*
 * Checks how metamodel JSON is read into component records and how a container answers queries
 * over several loaded sources. The reader tests assemble a small document from nested text helpers
 * and run it through ReadText, which gathers what the callbacks and the message list receive. The
 * container tests write such documents to a temporary directory, load them under a source id and
 * query them, also after a source is deleted. The last test queries from a second thread while
 * sources are reloaded, added and deleted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "sorn/core/validation/Validation.h"
#include "sorn/metadata/store/MetamodelContainer.h"
#include "tests/sorn/metadata/store/TestFiles.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace MetamodelCases {
namespace {

namespace Mm = Sorn::Provider::Metadata::Metamodel;
namespace Types = Com::Morvex::Sorn::Metadata::Metamodel;
using MetadataTest::Describe;
using MetadataTest::Short;
using Strings = std::vector<std::string>;

// What one run of the reader produced. The component stays null unless its callback ran, which is
// how a test sees that a failed read handed nothing over. Resources and models are vectors, so
// order and duplicates of the announcements show.
struct Read {
  bool ok = false;
  Strings messages;
  std::shared_ptr<const Types::ComponentInfo> component;
  Strings resources;
  Strings models;
};

// Parses the text and reads it in one go. The callbacks write into the local result by reference,
// which holds because they are used only while ReadMetamodel runs.
Read ReadText(const std::string& text) {
  Sorn::Provider::Metadata::JsonDocument document;
  // The outcome of the parse is not looked at here: malformed text is reported by ReadMetamodel as
  // a parse error message, as the "tru" case below expects.
  document.Parse(text.data(), text.size());
  Read read;
  Sorn::BaseMessageList messages;
  Mm::ReaderCallbacks callbacks{
      [&](const std::shared_ptr<const Types::ComponentInfo>& info) { read.component = info; },
      [&](const std::string& type) { read.resources.push_back(type); },
      [&](const std::string& type, const std::string& id) {
        // Joins the pair into one string, so resource r1 with model m reads "r1<-m".
        read.models.push_back(type + "<-" + id);
      }};
  read.ok = Mm::ReadMetamodel(document, callbacks, messages);
  read.messages = Short(messages);
  return read;
}

// A component whose one package holds `package` members besides its own.
std::string InPackage(const std::string& members) {
  // The text before the members ends in a comma, so they must be at least one "key": value pair
  // with no comma at the end. The closing brackets end the package, the package list, the
  // component, the metamodel and the document, in that order.
  return R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {},)"
         R"( "packages": [{"name": "p", "documentation": "", "metadata": {}, )" +
         members + "}]}}}";
}

// The metadata is the text of a whole JSON object, while fields is the inside of an array: empty,
// or objects joined by commas. Names go in unescaped, so they must not hold quotes or backslashes.
std::string Structure(const std::string& name, const std::string& metadata,
                      const std::string& fields) {
  return R"({"name": ")" + name + R"(", "type": "STRUCTURE", "documentation": "", "metadata": )" +
         metadata + R"(, "enumerations": [], "constants": [], "fields": [)" + fields + "]}";
}

// The name is fixed, so a structure built from several of these has several fields called "f". The
// record keeps fields in a sequence, not by name, and the resource test below relies on that.
std::string FieldOf(const std::string& metadata, const std::string& type) {
  return R"({"name": "f", "documentation": "", "metadata": )" + metadata + R"(, "type": )" + type +
         "}";
}

std::string WithStructures(const std::string& structures) {
  return InPackage(R"("enumerations": [], "services": [], "structures": [)" + structures + "]");
}

// Puts the type under package "p", structure "s", its only field: the path FieldType walks.
std::string WithField(const std::string& type) {
  return WithStructures(Structure("s", "{}", FieldOf("{}", type)));
}

// Puts the constant "k" into service "v" of package "p", where the constants test looks it up.
std::string WithConstant(const std::string& type, const std::string& value) {
  return InPackage(
      R"("enumerations": [], "structures": [], "services": [{"name": "v", "documentation": "",)"
      R"( "metadata": {}, "enumerations": [], "structures": [], "operations": [],)"
      R"( "constants": [{"name": "k", "documentation": "", "type": )" +
      type + R"(, "value": )" + value + "}]}]");
}

// The cases append the argument in braces, usually the JSON member at fault: kMissing + "{name}"
// stands for a message with the one argument "name".
const std::string kMissing = "sorn.metadata.json.missing.field";
const std::string kInvalid = "sorn.metadata.json.invalid.field";
const std::string kEnum = "sorn.metadata.json.invalid.enum.value";

TEST(MetamodelReaderTest, FirstFaultWinsWithOneMessage) {
  // The cases run from the outermost member inwards. Several texts have more than one fault, which
  // fixes the order of checking: a component with only name and documentation lacks both metadata
  // and packages, yet only metadata is reported. In the first case 17 is the number of characters
  // in {"metamodel": tru, up to where the word breaks off.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"metamodel": tru})", "sorn.metadata.metamodel.parse.error{3,17}"},
      {R"({})", kMissing + "{metamodel}"},
      {R"({"metamodel": []})", kInvalid + "{metamodel}"},
      {R"([1])", kInvalid + "{metamodel}"},
      {R"({"metamodel": {}})", kMissing + "{component}"},
      {R"({"metamodel": {"component": "c"}})", kInvalid + "{component}"},
      {R"({"metamodel": {"component": {"name": 5}}})", kInvalid + "{name}"},
      {R"({"metamodel": {"component": {"name": "c", "documentation": ""}}})",
       kMissing + "{metadata}"},
      {R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": [], "packages": []}}})",
       kInvalid + "{metadata}"},
      {R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {}, "packages": {}}}})",
       kInvalid + "{packages}"},
      {R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {}, "packages": [5]}}})",
       kInvalid + "{packages}"},
      {R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {"M": 5}, "packages": []}}})",
       kInvalid + "{metadata}"},
      {R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {"M": {"e": 5}}, "packages": []}}})",
       kInvalid + "{ElementValue}"},
      {R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {"M": {"e": ["a", null]}}, "packages": []}}})",
       kInvalid + "{ElementValue}"},
      {WithStructures(Structure("s", "{}", R"({"name": "f", "metadata": {}})")),
       kMissing + "{documentation}"},
      {WithStructures(R"({"name": "s", "type": "UNION"})"), kEnum + "{type}"},
      {WithField(R"({"category": "_UNKNOWN"})"), kEnum + "{category}"},
      {WithField(R"({"category": "BUILTIN", "primitive_type": 3})"), kInvalid + "{primitive_type}"},
      {WithField(
           R"({"category": "USER_DEFINED", "user_defined_type": "structure", "user_defined_type_name": "x"})"),
       kEnum + "{user_defined_type}"},
      {WithField(R"({"category": "GENERIC", "generic_type": "LIST"})"),
       kMissing + "{element_type}"},
      {WithField(
           R"({"category": "GENERIC", "generic_type": "MAP", "map_key_type": {"category": "BUILTIN", "primitive_type": "STRING"}, "map_value_type": 1})"),
       kInvalid + "{map_value_type}"},
      {WithConstant(R"({"category": "PRIMITIVE", "type": "EXCEPTION"})", "1"), kEnum + "{type}"},
      {WithConstant(R"({"category": "PRIMITIVE", "type": "LONG"})", R"("5")"),
       kInvalid + "{value}"},
      {WithConstant(R"({"category": "PRIMITIVE", "type": "STRING"})", "5"), kInvalid + "{value}"},
      {WithConstant(R"({"category": "LIST", "type": "LONG"})", "1"), kInvalid + "{value}"},
      {WithConstant(R"({"category": "LIST", "type": "LONG"})", "[1]"), ""},
      {WithConstant(R"({"category": "LIST", "type": "BOOLEAN"})", "[true, 1]"),
       kInvalid + "{value}"},
  };
  for (const auto& [text, message] : cases) {
    const Read read = ReadText(text);
    // An empty expected message marks a text that must read. It stands beside the same list type
    // with a bare 1, so the two differ only in the value's shape.
    if (message.empty()) {
      EXPECT_TRUE(read.ok) << text << ::testing::PrintToString(read.messages);
      continue;
    }
    EXPECT_FALSE(read.ok) << text;
    // A component must not be handed over when a later part of it fails, even though its name was
    // already read.
    EXPECT_FALSE(read.component) << text;
    // Comparing the whole list also rules out a second message after the first fault.
    EXPECT_EQ(read.messages, Strings{message}) << text;
  }
}

TEST(MetamodelReaderTest, SmallestContent) {
  // Empty documentation, metadata and packages are accepted, but they have to be present: leaving
  // metadata out is an error in the cases above.
  const Read read = ReadText(
      R"({"metamodel": {"component": {"name": "c", "documentation": "d", "metadata": {}, "packages": []}}})");
  ASSERT_TRUE(read.ok);
  ASSERT_TRUE(read.component);
  EXPECT_EQ(read.component->name, "c");
  EXPECT_TRUE(read.component->packages.empty());
  EXPECT_TRUE(read.resources.empty());
  EXPECT_TRUE(read.messages.empty());
}

// For reads that succeeded on a WithField document. A missing package or structure makes at()
// throw, but a null component or an empty field list is not caught, so check read.ok first.
std::shared_ptr<const Types::Type> FieldType(const Read& read) {
  return read.component->packages.at("p")->structures.at("s")->fields.front()->type;
}

TEST(MetamodelReaderTest, TypesAndTheirAliases) {
  // Lower case is accepted here, "primitive" is another word for BUILTIN, and "exception" comes
  // out as ANY_ERROR. The generic_type of 5 would be the wrong kind, but it is not looked at in
  // this category.
  Read read = ReadText(
      WithField(R"({"category": "primitive", "primitive_type": "exception", "generic_type": 5})"));
  ASSERT_TRUE(read.ok) << ::testing::PrintToString(read.messages);
  auto type = FieldType(read);
  EXPECT_EQ(type->category.code, Types::TypeEnumerations::Category::BUILTIN);
  EXPECT_EQ(type->builtin_type->code, Types::TypeEnumerations::BuiltinType::ANY_ERROR);
  EXPECT_FALSE(type->generic_instantiation);

  // A map fills the key and value types and leaves element_type null. The kind "Enumeration" turns
  // into a full resource type name, while the lower-case "structure" is refused in the cases
  // above, so spelling is not treated alike for all members.
  read = ReadText(WithField(
      R"({"category": "GENERIC", "generic_type": "map", "map_key_type": {"category": "BUILTIN", "primitive_type": "STRING"},)"
      R"( "map_value_type": {"category": "USER_DEFINED", "user_defined_type": "Enumeration", "user_defined_type_name": "e"}})"));
  ASSERT_TRUE(read.ok) << ::testing::PrintToString(read.messages);
  type = FieldType(read);
  const auto& generic = *type->generic_instantiation;
  EXPECT_EQ(generic.generic_type.code, Types::GenericInstantiationEnumerations::GenericType::MAP);
  EXPECT_FALSE(generic.element_type);
  EXPECT_EQ(generic.map_value_type->user_defined_type->resource_type,
            "com.morvex.sorn.enumeration");
  EXPECT_EQ(generic.map_value_type->user_defined_type->resource_id, "e");
}

// Every constant type reads into its value, and the record converts and
// passes its definition's check (a constant left without value would fail
// every answer that holds it).
TEST(MetamodelReaderTest, ConstantsOfEveryType) {
  struct Case {
    std::string type;
    std::string value;
    std::string expected;  // the constant value's text
  };
  // A DOUBLE accepts the integer 2, and booleans print as 1 or 0. A SECRET constant reads without
  // error but comes out as type _UNKNOWN with no value field set, hence nothing after its colon.
  // An empty list is still a list value and gives "[]".
  const std::vector<Case> cases{
      {R"({"category": "PRIMITIVE", "type": "LONG"})", "-5", "LONG:-5"},
      {R"({"category": "PRIMITIVE", "type": "DOUBLE"})", "2.5", "DOUBLE:2.5"},
      {R"({"category": "PRIMITIVE", "type": "DOUBLE"})", "2", "DOUBLE:2"},
      {R"({"category": "PRIMITIVE", "type": "BOOLEAN"})", "true", "BOOLEAN:1"},
      {R"({"category": "PRIMITIVE", "type": "STRING"})", R"("x")", "STRING:x"},
      {R"({"category": "PRIMITIVE", "type": "SECRET"})", R"("x")", "_UNKNOWN:"},
      {R"({"category": "LIST", "type": "STRING"})", R"(["x", "y"])", "[STRING:x STRING:y]"},
      {R"({"category": "LIST", "type": "LONG"})", "[]", "[]"},
      {R"({"category": "LIST", "type": "LONG"})", "[1, 2]", "[LONG:1 LONG:2]"},
      {R"({"category": "LIST", "type": "DOUBLE"})", "[1.5]", "[DOUBLE:1.5]"},
      {R"({"category": "LIST", "type": "BOOLEAN"})", "[false]", "[BOOLEAN:0]"},
  };
  // Prints whichever value fields are set, not just the one matching the type, so a value stored
  // in a second field would show up in the text.
  const auto text = [](const Types::PrimitiveValue& value) {
    std::ostringstream out;
    out << Sorn::Binding::EnumText(value.type) << ":";
    if (value.long_value) out << *value.long_value;
    if (value.double_value) out << *value.double_value;
    if (value.boolean_value) out << *value.boolean_value;
    if (value.string_value) out << *value.string_value;
    return out.str();
  };
  for (const auto& c : cases) {
    const Read read = ReadText(WithConstant(c.type, c.value));
    ASSERT_TRUE(read.ok) << c.type << c.value << ::testing::PrintToString(read.messages);
    const auto& service = read.component->packages.at("p")->services.at("v");
    const auto& constant = service->constants.at("k");
    // The branches below dereference the value, and take it to be a list when it has no primitive
    // value.
    ASSERT_TRUE(constant->value);
    std::string got;
    if (constant->value->primitive_value) {
      got = text(*constant->value->primitive_value);
    } else {
      got = "[";
      for (const auto& element : *constant->value->list_value) {
        // The text starts as "[", so a length above 1 means an element is already there and a
        // space is due: x and y give "[STRING:x STRING:y]".
        got += (got.size() > 1 ? " " : "") + text(*element);
      }
      got += "]";
    }
    EXPECT_EQ(got, c.expected) << c.type << c.value;
    Sorn::Data::DataValuePtr value;
    Sorn::BaseMessageList messages;
    // The whole service is converted, not just the constant, since the definition checked next is
    // that of ServiceInfo.
    ASSERT_TRUE(Sorn::Binding::ToValue(*service, value, messages)) << c.value;
    EXPECT_TRUE(Sorn::Data::ValidateLoose(Types::ServiceInfo::GetDefinition(), value, messages))
        << c.type << c.value << ::testing::PrintToString(Short(messages));
  }
}

TEST(MetamodelReaderTest, ResourcesAndModels) {
  // A structure marked as a model, with three key fields: one resource, a list of two, and one
  // more.
  const std::string model =
      Structure("m", R"({"Model": {}})",
                FieldOf(R"({"Resource": {"value": "r1"}, "ModelKey": {}})",
                        R"({"category": "BUILTIN", "primitive_type": "ID"})") +
                    "," +
                    FieldOf(R"({"Resource": {"value": ["a", "b"]}, "ModelKey": {}})",
                            R"({"category": "BUILTIN", "primitive_type": "ID"})") +
                    "," +
                    FieldOf(R"({"Resource": {"value": "r2"}, "ModelKey": {}})",
                            R"({"category": "BUILTIN", "primitive_type": "ID"})"));
  // The same kind of key field in a structure without the Model mark.
  const std::string plain =
      Structure("n", "{}",
                FieldOf(R"({"Resource": {"value": "r3"}, "ModelKey": {}})",
                        R"({"category": "BUILTIN", "primitive_type": "ID"})"));
  const Read read = ReadText(WithStructures(model + "," + plain));
  ASSERT_TRUE(read.ok) << ::testing::PrintToString(read.messages);
  // Resources are announced from both structures in document order, and a list announces its
  // entries one by one.
  EXPECT_EQ(read.resources, (Strings{"r1", "a", "b", "r2", "r3"}));
  // Only the first field's resource is tied to the model. The list and r2 add no pair, and neither
  // does r3, whose structure is not a model.
  EXPECT_EQ(read.models, Strings{"r1<-m"});
  // {"Resource": {}} announces nothing.
  EXPECT_TRUE(
      ReadText(WithStructures(Structure("e", R"({"Resource": {}})", ""))).resources.empty());
}

// Gives a test its own directory and container, so source ids and file names can be reused between
// tests.
class MetamodelContainerTest : public ::testing::Test {
 protected:
  // Writes a one-package source file and returns its path. The component is called "c" whatever
  // the file's name, so two sources made here hold components of the same name.
  std::string Source(const std::string& name, const std::string& package) {
    return dir_.Write(
        name + ".json",
        R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {}, "packages": [)" +
            package + "]}}}");
  }
  static std::string Enumeration(const std::string& name) {
    return R"({"name": ")" + name + R"(", "documentation": "", "metadata": {}, "values": []})";
  }
  // Operations are always empty; the members passed in have to supply the enumerations and
  // structures.
  static std::string Service(const std::string& name, const std::string& members) {
    return R"({"name": ")" + name +
           R"(", "documentation": "", "metadata": {}, "constants": [], "operations": [], )" +
           members + "}";
  }
  static std::string Package(const std::string& name, const std::string& members) {
    return R"({"name": ")" + name + R"(", "documentation": "", "metadata": {}, )" + members + "}";
  }

  MetadataTest::TempDir dir_;
  Mm::JsonMetadataContainer container_;
};

TEST_F(MetamodelContainerTest, LoadsTheFixture) {
  const std::string path = dir_.Write("pylo.json", MetadataTest::Fixture("pylo.json"));
  ASSERT_EQ(Mm::AddFileSource("pylo", path, container_), nullptr);
  // Both fingerprints are pinned: a change to the fixture or to how they are computed shows up
  // here. The component's value differs from the source's, so the two queries are not
  // interchangeable.
  EXPECT_EQ(container_.GetComponentFingerprint("pylo"), "6bb412ad");
  EXPECT_EQ(container_.Fingerprint("pylo"), "727539d5");
  EXPECT_EQ(container_.ListResources(), std::set<std::string>{"com.morvex.stats.counter"});
  EXPECT_EQ(container_.ListResourceModels("com.morvex.stats.counter"),
            std::optional(std::set<std::string>{"com.morvex.stats.provider.counter"}));
  // An unknown resource gives no set at all, rather than an empty one.
  EXPECT_EQ(container_.ListResourceModels("x"), std::nullopt);
  EXPECT_EQ(container_.ListOperations("com.morvex.stats.provider.counters"),
            std::optional(std::list<std::string>{"list"}));
  EXPECT_TRUE(container_.ListHiddenServices().empty());
  // Every get converts and passes its definition's check.
  const auto component = container_.GetComponent("pylo");
  ASSERT_TRUE(component);
  Sorn::Data::DataValuePtr value;
  Sorn::BaseMessageList messages;
  ASSERT_TRUE(Sorn::Binding::ToValue(*component, value, messages));
  // The strict check is used here, where the constants test uses the loose one.
  EXPECT_TRUE(Sorn::Data::ValidateStrict(Types::ComponentData::GetDefinition(), value, messages))
      << ::testing::PrintToString(Short(messages));
}

TEST_F(MetamodelContainerTest, QueriesAcrossSources) {
  // Source a: service-level enumeration e and structure s in service v,
  // which has no operations. Source b: package-level e and s.

  const std::string structureText = Structure("s", "{}", "");
  // Both sources use the same names for component, package, enumeration and structure, so the
  // queries below have to deal with duplicates.
  ASSERT_EQ(
      Mm::AddFileSource(
          "a",
          Source("a",
                 Package("q", R"("enumerations": [], "structures": [], "services": [)" +
                                  Service("v", R"("enumerations": [)" + Enumeration("e") +
                                                   R"(], "structures": [)" + structureText + "]") +
                                  "]")),
          container_),
      nullptr);
  ASSERT_EQ(Mm::AddFileSource("b",
                              Source("b", Package("q", R"("enumerations": [)" + Enumeration("e") +
                                                           R"(], "structures": [)" + structureText +
                                                           R"(], "services": [])")),
                              container_),
            nullptr);
  // The list queries do not merge equal names: two sources with a component "c" give it twice.
  EXPECT_EQ(container_.ListComponents(), (std::list<std::string>{"c", "c"}));
  EXPECT_EQ(container_.ListPackages(), (std::list<std::string>{"q", "q"}));
  EXPECT_EQ(container_.ListEnumerations(), (std::list<std::string>{"e", "e"}));
  EXPECT_EQ(container_.ListStructures(), (std::list<std::string>{"s", "s"}));
  // A known service without operations gives an empty list, an unknown service gives no list.
  EXPECT_EQ(container_.ListOperations("v"), std::optional(std::list<std::string>{}));
  EXPECT_EQ(container_.ListOperations("w"), std::nullopt);
  EXPECT_FALSE(container_.GetOperation("v", "x"));
  // The package-level ones of the later source win over the service-level
  // ones of the earlier.
  const auto structure = container_.GetStructure("s");
  // Both records are taken while a and b are loaded; that is when there is a choice to make.
  const auto enumeration = container_.GetEnumeration("e");
  // With a gone, the package "q" found next can only be b's.
  ASSERT_EQ(container_.Delete("a"), nullptr);
  const auto b = container_.GetPackage("q");
  ASSERT_TRUE(b);
  // Compares pointers, not contents: both structures come from the same text, so only identity
  // tells which source answered. It also requires the query to return the very record the package
  // holds.
  EXPECT_EQ(structure, b->structures.at("s"));
  EXPECT_EQ(enumeration, b->enumerations.at("e"));
  EXPECT_FALSE(container_.GetEnumeration("none"));
}

TEST_F(MetamodelContainerTest, ResourceModelsOfTheLastSource) {
  // Builds a source whose one structure, named by the caller, is a model of resource "r".
  const auto file = [&](const std::string& name, const std::string& model) {
    return Source(
        name,
        Package("q", R"("enumerations": [], "services": [], "structures": [)" +
                         Structure(model, R"({"Model": {}})",
                                   FieldOf(R"({"Resource": {"value": "r"}, "ModelKey": {}})",
                                           R"({"category": "BUILTIN", "primitive_type": "ID"})")) +
                         "]"));
  };
  ASSERT_EQ(Mm::AddFileSource("a", file("a", "ma"), container_), nullptr);
  ASSERT_EQ(Mm::AddFileSource("b", file("b", "mb"), container_), nullptr);
  // Both sources announce "r", and the set holds it once.
  EXPECT_EQ(container_.ListResources(), std::set<std::string>{"r"});
  // The models are not merged across sources: b's answer replaces a's, so "ma" is absent. Here b
  // is later both by id and by time of loading.
  EXPECT_EQ(container_.ListResourceModels("r"), std::optional(std::set<std::string>{"mb"}));
}

TEST_F(MetamodelContainerTest, SourceErrors) {
  // With no sources loaded, the fingerprint over all of them is zeros, not an empty string.
  EXPECT_EQ(container_.Fingerprint(std::nullopt), "00000000");
  EXPECT_EQ(Describe(Mm::AddFileSource("a", dir_.Path("none.json"), container_)),
            (Strings{"com.morvex.sorn.std.errors.not_found",
                     "sorn.metada.metamodel.source.file.not.found{" + dir_.Path("none.json") +
                         "}|Metamodel source file not found: " + dir_.Path("none.json")}));
  // The id "a" is used again after the failed load above: the answer is the parse error, not
  // "already exists", so a failure does not take the id.
  EXPECT_EQ(
      Describe(Mm::AddFileSource("a", dir_.Write("bad.json", R"({"metamodel": tru})"), container_)),
      (Strings{"com.morvex.sorn.std.errors.invalid_argument",
               "sorn.metadata.metamodel.parse.error{3,17}|Metamodel source file parse error : 3 at "
               "17"}));
  EXPECT_EQ(Describe(container_.Reload(std::string("x"))),
            (Strings{"com.morvex.sorn.std.errors.not_found",
                     "sorn.metada.metamodel.source.not.found{x}|Metamodel source not found: x"}));
  // None of the failures above left a source behind.
  EXPECT_TRUE(container_.List().empty());
  // A document parsed elsewhere, with its own fingerprint.
  Sorn::Provider::Metadata::JsonDocument document;
  document.Parse(
      R"({"metamodel": {"component": {"name": "c", "documentation": "", "metadata": {}, "packages": []}}})");
  auto spec = std::make_shared<Mm::CreateSpec>();
  spec->type = Types::SourceSvc::SourceType(Types::SourceSvc::SourceType::FILE);
  // The fingerprint passed with the document is taken as given, and the component reports it
  // unchanged.
  EXPECT_EQ(container_.CreateFromDocument("d", {&document, "0000abcd"}, spec), nullptr);
  EXPECT_EQ(container_.GetComponentFingerprint("c"), "0000abcd");
  // A new spec, because the container was given the first one by shared pointer and changing it
  // here could reach the stored source.
  spec = std::make_shared<Mm::CreateSpec>();
  spec->type = Types::SourceSvc::SourceType(Types::SourceSvc::SourceType::REMOTE);
  // The document itself is good and was accepted above, so the refusal comes from the source type.
  // The error carries no messages, only its name.
  EXPECT_EQ(Describe(container_.CreateFromDocument("e", {&document, "1"}, spec)),
            Strings{"com.morvex.sorn.std.errors.unsupported"});
  EXPECT_EQ(container_.List(), std::list<std::string>{"d"});
}

// Queries run while the sources are reloaded and replaced: each sees a
// whole source, and records it holds stay valid after their source goes.
TEST_F(MetamodelContainerTest, QueriesWhileSourcesChange) {
  const std::string path = dir_.Write("pylo.json", MetadataTest::Fixture("pylo.json"));
  ASSERT_EQ(Mm::AddFileSource("a", path, container_), nullptr);
  // Atomic because the reader thread polls it while this thread sets it.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // The record is held while the other thread may replace or delete its source, and its
      // packages are read after that can have happened.
      const auto component = container_.GetComponent("pylo");
      if (component) {
        EXPECT_EQ(component->info->packages.size(), 1u);
      }
      // At most two, since a and b may be loaded together from the same file.
      EXPECT_LE(container_.ListStructures().size(), 2u);
      // The result is dropped: the call is here to run alongside the changes.
      container_.Fingerprint(std::nullopt);
    }
  });
  // A round ends as it began, with only a loaded, so b can be added again. The checks are EXPECT
  // and not ASSERT: returning early would destroy a thread that was not joined, which ends the
  // whole program.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(container_.Reload(std::nullopt), nullptr);
    EXPECT_EQ(Mm::AddFileSource("b", path, container_), nullptr);
    EXPECT_EQ(container_.Delete("b"), nullptr);
  }
  // Has to come before the join, or the reader would loop on and the join would never return.
  done = true;
  reader.join();
  EXPECT_EQ(container_.List(), std::list<std::string>{"a"});
}

}  // namespace

}  // namespace MetamodelCases
