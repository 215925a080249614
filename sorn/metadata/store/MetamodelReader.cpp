/*
 * Reads the "metamodel" member of a parsed document into a tree of shared records. ReadMetamodel
 * turns away a document with a parse error, then a Reader descends from the component through
 * packages and services to operations, fields, types and constants. Each element is built in a
 * mutable record and handed out as const once it is complete. Resource types and models are
 * announced through the callbacks during the descent, the component only at its end, so a failed
 * read may already have announced resources.
 */
#include <array>
#include <string_view>

#include "sorn/binding/Binding.h"
#include "sorn/metadata/store/Messages.h"
#include "sorn/metadata/store/MetamodelContainer.h"

namespace Sorn::Provider::Metadata::Metamodel {
namespace {

using Category = Types::TypeEnumerations::Category;
using BuiltinType = Types::TypeEnumerations::BuiltinType;
using GenericType = Types::GenericInstantiationEnumerations::GenericType;
using StructureType = Types::StructureInfoEnumerations::Type;
using ConstantCategory = Types::ConstantValueEnumerations::Category;
using PrimitiveType = Types::PrimitiveValueEnumerations::Type;
using ElementType = Types::ElementValueEnumerations::Type;
using MetadataMap = std::map<std::string, std::shared_ptr<const Types::ElementMap>>;

// The two values a user-defined type's resource_type can take; TypeMember picks between them by
// the document's "user_defined_type" text.
constexpr char kStructureResource[] = "com.morvex.sorn.structure";
constexpr char kEnumerationResource[] = "com.morvex.sorn.enumeration";

// One read. Every step that meets a fault appends its one message and
// answers false; the enclosing steps then answer false at once, so the
// first fault's message is the last on the list.
class Reader {
 public:
  // Both arguments are kept by reference and must outlive the reader, which holds for the
  // temporary made in ReadMetamodel.
  Reader(const ReaderCallbacks& callbacks, BaseMessageList& messages)
      : callbacks_(callbacks), messages_(messages) {}

  bool Read(const JsonDocument& document) {
    // Without this check a document that is, say, an array would be reported as missing the field
    // instead of holding an invalid one.
    if (!document.IsObject()) return Invalid("metamodel");
    const JsonValue* metamodel = Object(document, "metamodel");
    if (metamodel == nullptr) return false;
    const JsonValue* component = Object(*metamodel, "component");
    if (component == nullptr) return false;
    auto info = std::make_shared<Types::ComponentInfo>();
    // The chain stops at the first false, so the order of the calls decides which fault is
    // reported when a document has several. The readers below follow the same pattern.
    if (!String(*component, "name", info->name) ||
        !String(*component, "documentation", info->documentation) ||
        !Metadata(*component, info->metadata) ||
        !Named<Types::PackageInfo>(*component, "packages", info->packages, &Reader::Package)) {
      return false;
    }
    // The test is needed because calling an empty std::function throws. By now the record is
    // complete and nothing here changes it again.
    if (callbacks_.component) callbacks_.component(info);
    return true;
  }

 private:
  // -- members ---------------------------------------------------------------

  bool Missing(std::string_view key) {
    // Like Invalid and InvalidEnum, it always answers false so that a step can report and fail in
    // one return.
    messages_.push_back(MakeMetadataMessage(MessageIds::kJsonMissingField, key));
    return false;
  }
  bool Invalid(std::string_view key) { return InvalidField(key, messages_); }
  bool InvalidEnum(std::string_view key) {
    messages_.push_back(MakeMetadataMessage(MessageIds::kJsonInvalidEnumValue, key));
    return false;
  }

  // A null result means the message has been appended already; callers only have to return false
  // and must not report again.
  const JsonValue* Member(const JsonValue& object, const char* key) {
    const JsonValue* member = FindMember(object, key);
    if (member == nullptr) Missing(key);
    return member;
  }
  // Null covers both an absent member and one of another kind, each with its own message, so
  // callers need just one check.
  const JsonValue* Object(const JsonValue& object, const char* key) {
    const JsonValue* member = Member(object, key);
    if (member != nullptr && !member->IsObject()) {
      Invalid(key);
      return nullptr;
    }
    return member;
  }
  const JsonValue* Array(const JsonValue& object, const char* key) {
    const JsonValue* member = Member(object, key);
    if (member != nullptr && !member->IsArray()) {
      Invalid(key);
      return nullptr;
    }
    return member;
  }
  // The output is written only on success. An empty string is accepted.
  bool String(const JsonValue& object, const char* key, std::string& out) {
    const JsonValue* member = Member(object, key);
    if (member == nullptr) return false;
    if (!member->IsString()) return Invalid(key);
    out = Text(*member);
    return true;
  }

  // An enumeration text in any letter case: one of E's names (never
  // "_UNKNOWN"), or `alias` read as `aliased`.
  template <typename E>
  bool Enum(const JsonValue& object, const char* key, E& out, std::string_view alias = {},
            std::int32_t aliased = 0) {
    std::string text;
    if (!String(object, key, text)) return false;
    // Only the document's text is converted, so an alias must be given in upper case to match at
    // all.
    text = UpperCase(text);
    // The codes below the unknown one are the indexes of kNames, and the position of the match is
    // the code. Stopping there keeps a literal "_UNKNOWN" from matching; it ends as an invalid
    // enum value.
    for (std::int32_t code = 0; code < Binding::UnknownCode<E>(); ++code) {
      if (E::kNames[code] == text) {
        out = E(code);
        return true;
      }
    }
    // Tried after the real names, so an alias can add a spelling but never redirect an existing
    // one.
    if (!alias.empty() && text == alias) {
      out = E(aliased);
      return true;
    }
    return InvalidEnum(key);
  }

  // An array of objects, each read by `read` into the list in file order.
  template <typename T>
  bool Listed(const JsonValue& object, const char* key, std::list<std::shared_ptr<const T>>& out,
              bool (Reader::*read)(const JsonValue&, std::shared_ptr<const T>&)) {
    // The array must be present, but it may be empty, which leaves the list empty and succeeds.
    const JsonValue* array = Array(object, key);
    if (array == nullptr) return false;
    for (const JsonValue& element : array->GetArray()) {
      // The message names the array's key, not the position of the faulty element.
      if (!element.IsObject()) return Invalid(key);
      std::shared_ptr<const T> item;
      // Elements read before a fault stay in the list, but the enclosing record is then given up,
      // so a partial list is not handed out.
      if (!(this->*read)(element, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  // An array of objects keyed by their "name": of a repeated name the first
  // stays (the later one is still read, faults and registrations included).
  template <typename T>
  bool Named(const JsonValue& object, const char* key,
             std::map<std::string, std::shared_ptr<const T>>& out,
             bool (Reader::*read)(const JsonValue&, std::string&, std::shared_ptr<const T>&)) {
    const JsonValue* array = Array(object, key);
    if (array == nullptr) return false;
    for (const JsonValue& element : array->GetArray()) {
      if (!element.IsObject()) return Invalid(key);
      std::string name;
      std::shared_ptr<const T> item;
      if (!(this->*read)(element, name, item)) return false;
      // emplace leaves an existing entry alone: with two objects named "a", the map keeps the
      // record of the first and the second is dropped.
      out.emplace(std::move(name), std::move(item));
    }
    return true;
  }

  // -- elements --------------------------------------------------------------

  bool Package(const JsonValue& object, std::string& name,
               std::shared_ptr<const Types::PackageInfo>& out) {
    // Enumerations and structures are read before services, so resource announcements from the
    // package's structures come before those from its services.
    auto info = std::make_shared<Types::PackageInfo>();
    if (!String(object, "name", info->name) ||
        !String(object, "documentation", info->documentation) ||
        !Metadata(object, info->metadata) ||
        !Named<Types::EnumerationInfo>(object, "enumerations", info->enumerations,
                                       &Reader::Enumeration) ||
        !Named<Types::StructureInfo>(object, "structures", info->structures, &Reader::Structure) ||
        !Named<Types::ServiceInfo>(object, "services", info->services, &Reader::Service)) {
      return false;
    }
    // Copied, not moved: Named takes this string as the map key while the record keeps its own
    // name.
    name = info->name;
    out = std::move(info);
    return true;
  }

  bool Service(const JsonValue& object, std::string& name,
               std::shared_ptr<const Types::ServiceInfo>& out) {
    // The same shape as a package, with constants and operations in place of nested services.
    // Enumerations and structures declared here end up in the service's own maps, not in those of
    // the package.
    auto info = std::make_shared<Types::ServiceInfo>();
    if (!String(object, "name", info->name) ||
        !String(object, "documentation", info->documentation) ||
        !Metadata(object, info->metadata) ||
        !Named<Types::EnumerationInfo>(object, "enumerations", info->enumerations,
                                       &Reader::Enumeration) ||
        !Named<Types::StructureInfo>(object, "structures", info->structures, &Reader::Structure) ||
        !Named<Types::ConstantInfo>(object, "constants", info->constants, &Reader::Constant) ||
        !Named<Types::OperationInfo>(object, "operations", info->operations, &Reader::Operation)) {
      return false;
    }
    name = info->name;
    out = std::move(info);
    return true;
  }

  bool Operation(const JsonValue& object, std::string& name,
                 std::shared_ptr<const Types::OperationInfo>& out) {
    auto info = std::make_shared<Types::OperationInfo>();
    if (!String(object, "name", info->name) ||
        !String(object, "documentation", info->documentation) ||
        !Metadata(object, info->metadata) ||
        !Listed<Types::FieldInfo>(object, "params", info->params, &Reader::Field)) {
      return false;
    }
    // The result sits in an object of its own with documentation, metadata and type. It is read
    // between the parameters and the errors, so a fault in it is reported ahead of one in
    // "errors".
    const JsonValue* result = Object(object, "result");
    if (result == nullptr) return false;
    auto output = std::make_shared<Types::OperationResultInfo>();
    if (!String(*result, "documentation", output->documentation) ||
        !Metadata(*result, output->metadata) || !TypeMember(*result, "type", output->type, 0)) {
      return false;
    }
    // Attached only when fully filled in.
    info->output = std::move(output);
    if (!Listed<Types::ErrorInfo>(object, "errors", info->errors, &Reader::Error)) return false;
    name = info->name;
    out = std::move(info);
    return true;
  }

  // An error is a reference by name to a structure. The name is not looked up, so one that exists
  // nowhere in the document is still accepted.
  bool Error(const JsonValue& object, std::shared_ptr<const Types::ErrorInfo>& out) {
    auto info = std::make_shared<Types::ErrorInfo>();
    if (!String(object, "user_defined_type_name", info->structure_id) ||
        !String(object, "documentation", info->documentation)) {
      return false;
    }
    out = std::move(info);
    return true;
  }

  bool Structure(const JsonValue& object, std::string& name,
                 std::shared_ptr<const Types::StructureInfo>& out) {
    auto info = std::make_shared<Types::StructureInfo>();
    if (!String(object, "name", info->name) || !Enum(object, "type", info->type) ||
        !String(object, "documentation", info->documentation) ||
        !Metadata(object, info->metadata) ||
        !Named<Types::EnumerationInfo>(object, "enumerations", info->enumerations,
                                       &Reader::Enumeration) ||
        !Named<Types::ConstantInfo>(object, "constants", info->constants, &Reader::Constant) ||
        !Listed<Types::FieldInfo>(object, "fields", info->fields, &Reader::Field)) {
      return false;
    }
    // This needs the name, the metadata and the fields, so it has to follow the whole chain above.
    // It also has to come before the record is moved out.
    RegisterResourceModels(*info);
    name = info->name;
    out = std::move(info);
    return true;
  }

  bool Field(const JsonValue& object, std::shared_ptr<const Types::FieldInfo>& out) {
    auto info = std::make_shared<Types::FieldInfo>();
    if (!String(object, "name", info->name) ||
        !String(object, "documentation", info->documentation) ||
        !Metadata(object, info->metadata) || !TypeMember(object, "type", info->type, 0)) {
      return false;
    }
    out = std::move(info);
    return true;
  }

  bool Enumeration(const JsonValue& object, std::string& name,
                   std::shared_ptr<const Types::EnumerationInfo>& out) {
    auto info = std::make_shared<Types::EnumerationInfo>();
    if (!String(object, "name", info->name) ||
        !String(object, "documentation", info->documentation) ||
        !Metadata(object, info->metadata) ||
        !Listed<Types::EnumerationValueInfo>(object, "values", info->values,
                                             &Reader::EnumerationValue)) {
      return false;
    }
    name = info->name;
    out = std::move(info);
    return true;
  }

  bool EnumerationValue(const JsonValue& object,
                        std::shared_ptr<const Types::EnumerationValueInfo>& out) {
    auto info = std::make_shared<Types::EnumerationValueInfo>();
    // The document's "name" is what the record calls its value. Values form a list, not a map, so
    // repeated names are all kept, in file order.
    if (!String(object, "name", info->value) ||
        !String(object, "documentation", info->documentation) ||
        !Metadata(object, info->metadata)) {
      return false;
    }
    out = std::move(info);
    return true;
  }

  // -- types -----------------------------------------------------------------

  // The type object under `key`. Types nest through their generic element
  // types; the nesting is bounded so that a document parsed elsewhere cannot
  // take the reader deeper than a file could.
  bool TypeMember(const JsonValue& object, const char* key, std::shared_ptr<const Types::Type>& out,
                  unsigned depth) {
    // Depth 0 is the outermost type, so kMaxNesting levels are allowed. A list of lists of LONG
    // uses three of them: depth 0 and 1 for the lists and 2 for LONG.
    if (depth >= kMaxNesting) {
      // The second argument is the key being read, since no byte offset is known here, unlike in
      // the message ParseDocument builds from the same id.
      messages_.push_back(
          MakeMetadataMessage(MessageIds::kJsonTooDeep, std::to_string(kMaxNesting), key));
      return false;
    }
    const JsonValue* value = Object(object, key);
    if (value == nullptr) return false;
    auto type = std::make_shared<Types::Type>();
    // "primitive" in any letter case is taken as BUILTIN, because documents may use either word
    // for the category.
    if (!Enum(*value, "category", type->category, "PRIMITIVE", Category::BUILTIN)) return false;
    switch (type->category.code) {
      case Category::BUILTIN: {
        BuiltinType builtin;
        // "exception" is accepted as another spelling of ANY_ERROR.
        if (!Enum(*value, "primitive_type", builtin, "EXCEPTION", BuiltinType::ANY_ERROR)) {
          return false;
        }
        type->builtin_type = builtin;
        break;
      }
      case Category::USER_DEFINED: {
        auto defined = std::make_shared<Types::UserDefinedType>();
        std::string kind;
        if (!String(*value, "user_defined_type", kind)) return false;
        // The two kinds the type's definition admits; anything else would
        // make every answer that holds the type fail its output check.
        if (kind == "Structure") {
          defined->resource_type = kStructureResource;
        } else if (kind == "Enumeration") {
          defined->resource_type = kEnumerationResource;
        } else {
          return InvalidEnum("user_defined_type");
        }
        // Stored as written; whether a structure or enumeration of that name exists is not
        // checked.
        if (!String(*value, "user_defined_type_name", defined->resource_id)) return false;
        type->user_defined_type = std::move(defined);
        break;
      }
      // Takes each category other than the two above as a generic type and requires "generic_type"
      // for it.
      default: {
        auto generic = std::make_shared<Types::GenericInstantiation>();
        if (!Enum(*value, "generic_type", generic->generic_type)) return false;
        // A map needs two inner types, one for the key and one for the value; the other generic
        // kinds have a single "element_type". The inner types are read by the same method one
        // level deeper, which is what makes the depth bound work.
        if (generic->generic_type.code == GenericType::MAP) {
          std::shared_ptr<const Types::Type> key_type;
          std::shared_ptr<const Types::Type> value_type;
          if (!TypeMember(*value, "map_key_type", key_type, depth + 1) ||
              !TypeMember(*value, "map_value_type", value_type, depth + 1)) {
            return false;
          }
          generic->map_key_type = std::move(key_type);
          generic->map_value_type = std::move(value_type);
        } else {
          std::shared_ptr<const Types::Type> element;
          if (!TypeMember(*value, "element_type", element, depth + 1)) return false;
          generic->element_type = std::move(element);
        }
        type->generic_instantiation = std::move(generic);
        break;
      }
    }
    out = std::move(type);
    return true;
  }

  // -- constants -------------------------------------------------------------

  bool Constant(const JsonValue& object, std::string& name,
                std::shared_ptr<const Types::ConstantInfo>& out) {
    auto info = std::make_shared<Types::ConstantInfo>();
    // The name goes straight to the caller as the map key and is not stored in the record by this
    // method.
    if (!String(object, "name", name) || !String(object, "documentation", info->documentation)) {
      return false;
    }
    const JsonValue* typeObject = Object(object, "type");
    if (typeObject == nullptr) return false;
    ConstantCategory category;
    BuiltinType builtin;
    // The "type" object has a "type" key of its own for the built-in type. No aliases are given
    // for either text, so "exception", accepted in a field's type, is refused here.
    if (!Enum(*typeObject, "category", category) || !Enum(*typeObject, "type", builtin)) {
      return false;
    }
    // Built in both cases: as the constant's type itself, or as the element type of the list
    // wrapped around it. With type LONG and a category other than PRIMITIVE, the constant's type
    // becomes a generic LIST whose element is LONG.
    auto builtinType = std::make_shared<Types::Type>();
    builtinType->category = Category(Category::BUILTIN);
    builtinType->builtin_type = builtin;
    if (category.code == ConstantCategory::PRIMITIVE) {
      info->type = builtinType;
    } else {
      auto generic = std::make_shared<Types::GenericInstantiation>();
      generic->generic_type = GenericType(GenericType::LIST);
      generic->element_type = builtinType;
      auto listType = std::make_shared<Types::Type>();
      listType->category = Category(Category::GENERIC);
      listType->generic_instantiation = std::move(generic);
      info->type = std::move(listType);
    }
    // Only presence is checked at this point, because the kind the value must have depends on the
    // category and the built-in type.
    const JsonValue* value = Member(object, "value");
    if (value == nullptr) return false;
    auto constant = std::make_shared<Types::ConstantValue>();
    constant->category = category;
    if (category.code == ConstantCategory::PRIMITIVE) {
      std::shared_ptr<const Types::PrimitiveValue> primitive;
      if (!Primitive(*value, builtin, primitive)) return false;
      constant->primitive_value = std::move(primitive);
    } else {
      // An empty array is valid and leaves list_value set to an empty list, which differs from not
      // being set.
      if (!value->IsArray()) return Invalid("value");
      std::list<std::shared_ptr<const Types::PrimitiveValue>> values;
      for (const JsonValue& element : value->GetArray()) {
        std::shared_ptr<const Types::PrimitiveValue> primitive;
        // Each element is held to the same built-in type, so a single text in a list of LONG fails
        // the whole read.
        if (!Primitive(element, builtin, primitive)) return false;
        values.push_back(std::move(primitive));
      }
      constant->list_value = std::move(values);
    }
    info->value = std::move(constant);
    out = std::move(info);
    return true;
  }

  // One value of a constant in its type. A value of another kind is a fault
  // (it would leave the constant without a value, failing every answer that
  // holds it); a built-in type without a value form keeps no value.
  bool Primitive(const JsonValue& value, const BuiltinType& builtin,
                 std::shared_ptr<const Types::PrimitiveValue>& out) {
    auto primitive = std::make_shared<Types::PrimitiveValue>();
    switch (builtin.code) {
      case BuiltinType::BOOLEAN:
        if (!value.IsBool()) return Invalid("value");
        primitive->type = PrimitiveType(PrimitiveType::BOOLEAN);
        primitive->boolean_value = value.GetBool();
        break;
      case BuiltinType::LONG:
        // Accepts integers that fit 64 signed bits. 5 passes, while 5.0 is parsed as a
        // floating-point number and 9223372036854775808 is one too large, so both are refused.
        if (!value.IsInt64()) return Invalid("value");
        primitive->type = PrimitiveType(PrimitiveType::LONG);
        primitive->long_value = value.GetInt64();
        break;
      case BuiltinType::DOUBLE:
        // Integers are welcome here: 3 is stored as 3.0.
        if (!value.IsNumber()) return Invalid("value");
        primitive->type = PrimitiveType(PrimitiveType::DOUBLE);
        primitive->double_value = value.GetDouble();
        break;
      case BuiltinType::STRING:
        if (!value.IsString()) return Invalid("value");
        primitive->type = PrimitiveType(PrimitiveType::STRING);
        primitive->string_value = Text(value);
        break;
      default:
        // The JSON value is not looked at in this branch, so one of any kind is accepted. In a
        // list such an element still adds an entry, which keeps the list's length equal to the
        // array's.
        primitive->type = PrimitiveType();
        break;
    }
    out = std::move(primitive);
    return true;
  }

  // -- metadata --------------------------------------------------------------

  // The "metadata" object: element maps by name, each an object of element
  // values (a string or an array of strings). Of a repeated name the last
  // counts. A map named "Resource" announces its resource types at once.
  bool Metadata(const JsonValue& object, MetadataMap& out) {
    // The member is required wherever this method is called, but an empty object is enough and
    // leaves the map empty.
    const JsonValue* metadata = Object(object, "metadata");
    if (metadata == nullptr) return false;
    for (auto it = metadata->MemberBegin(); it != metadata->MemberEnd(); ++it) {
      // Reported under "metadata", not under the name of the faulty inner map.
      if (!it->value.IsObject()) return Invalid("metadata");
      auto map = std::make_shared<Types::ElementMap>();
      for (auto element = it->value.MemberBegin(); element != it->value.MemberEnd(); ++element) {
        auto value = std::make_shared<Types::ElementValue>();
        if (element->value.IsString()) {
          value->type = ElementType(ElementType::STRING);
          value->string_value = Text(element->value);
        } else if (element->value.IsArray()) {
          std::list<std::string> texts;
          for (const JsonValue& text : element->value.GetArray()) {
            // A list may hold strings only; one number or null in it ends the read. "ElementValue"
            // is a fixed text in the message, not a key of the document.
            if (!text.IsString()) return Invalid("ElementValue");
            texts.push_back(Text(text));
          }
          value->type = ElementType(ElementType::STRING_LIST);
          value->list_value = std::move(texts);
        } else {
          return Invalid("ElementValue");
        }
        // Assignment replaces an earlier value, so a repeated element name keeps the last one, in
        // contrast to Named, which keeps the first.
        map->elements[Text(element->name)] = std::move(value);
      }
      const std::string name = Text(it->name);
      // Done before the map is moved away on the next line. If "Resource" occurs twice, both are
      // announced, although only the last stays in the output.
      if (name == "Resource") RegisterResource(*map);
      out[name] = std::move(map);
    }
    return true;
  }

  // Null when the map has no "value" element. The pointer belongs to the map and must not be kept
  // beyond it.
  static const Types::ElementValue* ValueOf(const Types::ElementMap& map) {
    const auto it = map.elements.find("value");
    return it == map.elements.end() ? nullptr : it->second.get();
  }

  // Announces a single text once and a list once per entry, in order, so a "value" of ["a", "b"]
  // gives two calls. Repeats are passed on as they are; the receiver has to cope with them.
  void RegisterResource(const Types::ElementMap& map) {
    const Types::ElementValue* value = ValueOf(map);
    if (value == nullptr || !callbacks_.resource) return;
    switch (value->type.code) {
      case ElementType::STRING:
        if (value->string_value) callbacks_.resource(*value->string_value);
        break;
      case ElementType::STRING_LIST:
        if (value->list_value) {
          for (const auto& text : *value->list_value) callbacks_.resource(text);
        }
        break;
      case ElementType::STRUCTURE_REFERENCE:
        if (value->structure_id) callbacks_.resource(*value->structure_id);
        break;
      case ElementType::STRUCTURE_REFERENCE_LIST:
        if (value->structure_ids) {
          for (const auto& text : *value->structure_ids) callbacks_.resource(text);
        }
        break;
      default:
        break;
    }
  }

  // A structure marked "Model" is a model of the resource type of each of
  // its fields that carry "Resource" and "ModelKey", up to the first field
  // whose resource is not one text. A field whose "Resource" has no value
  // is passed over.
  void RegisterResourceModels(const Types::StructureInfo& structure) {
    // Only the presence of the "Model" map counts, not its content. The same goes for "ModelKey"
    // on the fields.
    if (structure.metadata.count("Model") == 0 || !callbacks_.resourceModel) return;
    for (const auto& field : structure.fields) {
      const auto resource = field->metadata.find("Resource");
      if (resource == field->metadata.end() || field->metadata.count("ModelKey") == 0) continue;
      const Types::ElementValue* value = ValueOf(*resource->second);
      if (value == nullptr) continue;
      // This ends the loop instead of skipping the field. With keyed fields whose resources are
      // "x", then a list, then "y", the structure is registered for "x" only, and that
      // registration stands.
      if (value->type.code != ElementType::STRING || !value->string_value) return;
      callbacks_.resourceModel(*value->string_value, structure.name);
    }
  }

  const ReaderCallbacks& callbacks_;
  BaseMessageList& messages_;
};

}  // namespace

bool ReadMetamodel(const JsonDocument& document, const ReaderCallbacks& callbacks,
                   BaseMessageList& messages) {
  // Checked before anything is read, since a document whose parse failed holds no usable content.
  // The error code and offset come from the document itself, so this works long after the parse.
  if (document.HasParseError()) {
    messages.push_back(MakeParseErrorMessage(
        MessageIds::kMetamodelParseError,
        GetDefaultMessageTemplate(MessageIds::kMetamodelParseError),
        static_cast<std::int32_t>(document.GetParseError()), document.GetErrorOffset()));
    return false;
  }
  return Reader(callbacks, messages).Read(document);
}

}  // namespace Sorn::Provider::Metadata::Metamodel
