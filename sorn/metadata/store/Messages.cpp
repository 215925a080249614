/*
 * Turns a message id and its arguments into a BaseMessage. The builders that take no template look
 * it up in a fixed table by id and hand it on with the arguments as owned strings; the others
 * trust the template the caller passes, so they cost no lookup. The id itself travels in the
 * message unchanged, whether or not the table knows it.
 */
#include "sorn/metadata/store/Messages.h"

#include <array>
#include <utility>

namespace Sorn::Provider::Metadata {
namespace {

// Both views refer to constants with static storage, so rows can be built at compile time and
// never dangle. The numbers in a template's placeholders count from 1 and follow the order in
// which the builders pass their arguments.
struct Row {
  std::string_view id;
  std::string_view text;
};

// clang-format off
constexpr std::array kCatalog{
    Row{MessageIds::kCliNamespaceNotFound, "Cli namespace not found: {1}"},
    Row{MessageIds::kCliCommandNotFound, "Cli command not found: {1}"},
    Row{MessageIds::kCliSourceNotFound, "Cli source not found: {1}"},
    Row{MessageIds::kCliSourceFileNotFound, "Cli source file not found: {1}"},
    Row{MessageIds::kCliSourceExists, "Cli source already exists: {1}"},
    Row{MessageIds::kCliParseError, "Cli source file parse error : {1} at {2}"},
    Row{MessageIds::kJsonInvalidField, "Json parse invalid field: {1}"},
    Row{MessageIds::kJsonInvalidNodeType, "Json parse invalid node type: {1}"},
    Row{MessageIds::kJsonInvalidEnumValue, "Json parse invalid enum value: {1}"},
    Row{MessageIds::kJsonMissingField, "Json parse missing field: {1}"},
    Row{MessageIds::kMetamodelSourceNotFound, "Metamodel source not found: {1}"},
    Row{MessageIds::kMetamodelSourceFileNotFound, "Metamodel source file not found: {1}"},
    Row{MessageIds::kMetamodelSourceExists, "Metamodel source already exists: {1}"},
    Row{MessageIds::kMetamodelParseError, "Metamodel source file parse error : {1} at {2}"},
    Row{MessageIds::kMetamodelComponentNotFound, "Metamodel component not found: {1}"},
    Row{MessageIds::kMetamodelPackageNotFound, "Metamodel package not found: {1}"},
    Row{MessageIds::kMetamodelServiceNotFound, "Metamodel service not found: {1}"},
    Row{MessageIds::kMetamodelOperationNotFound, "Metamodel operation not found: {1}[{2}]"},
    Row{MessageIds::kMetamodelStructureNotFound, "Metamodel structure not found: {1}"},
    Row{MessageIds::kMetamodelResourceNotFound, "Metamodel resource not found: {1}"},
    Row{MessageIds::kMetamodelEnumerationNotFound, "Metamodel enumeration not found: {1}"},
    Row{MessageIds::kAuthenticationSourceNotFound, "Authentication source not found: {1}"},
    Row{MessageIds::kAuthenticationSourceFileNotFound, "Authentication source file not found: {1}"},
    Row{MessageIds::kAuthenticationSourceExists, "Authentication source already exists: {1}"},
    Row{MessageIds::kAuthenticationParseError, "Authentication source file parse error : {1} at {2}"},
    Row{MessageIds::kAuthenticationComponentNotFound, "Authentication component not found: {1}"},
    Row{MessageIds::kAuthenticationPackageNotFound, "Authentication package not found: {1}"},
    Row{MessageIds::kAuthenticationServiceNotFound, "Authentication service not found: {1}"},
    Row{MessageIds::kAuthenticationOperationNotFound, "Authentication operation not found: {1}[{2}]"},
    Row{MessageIds::kAuthenticationInvalidServiceId, "Authentication invalid service id: {1}"},
    Row{MessageIds::kAuthenticationInvalidOperationId, "Authentication invalid operation id: {1}"},
    Row{MessageIds::kAuthenticationUnknownSchemaName, "Authentication unknown schema name: {1}"},
    Row{MessageIds::kJsonTooDeep, "Json nesting deeper than {1} levels at {2}"},
    Row{MessageIds::kSourceFileTooLarge, "Metadata source file larger than {1} bytes: {2}"},
};
// clang-format on

}  // namespace

std::string GetDefaultMessageTemplate(std::string_view id) {
  // A plain scan that stops at the first equal id. The ids differ from each other, so the order of
  // the rows has no influence on the result.
  for (const Row& row : kCatalog) {
    if (row.id == id) return std::string(row.text);
  }
  // An unknown id is not an error here: the caller gets a usable text without placeholders, and
  // the arguments do not show in it.
  return "Unknown message.";
}

BaseMessage MakeMetadataMessage(std::string id, std::string_view argument) {
  // The lookup has to come before the id is moved into the message; afterwards the string's
  // content would be unspecified.
  const std::string tmpl = GetDefaultMessageTemplate(id);
  return MakeMessageFromTemplate(std::move(id), tmpl, std::string(argument));
}

// The order of the arguments matters: for kSourceFileTooLarge the limit comes first and the path
// second, as its template reads "larger than {1} bytes: {2}".
BaseMessage MakeMetadataMessage(std::string id, std::string_view first, std::string_view second) {
  const std::string tmpl = GetDefaultMessageTemplate(id);
  return MakeMessageFromTemplate(std::move(id), tmpl, std::string(first), std::string(second));
}

// Template and id are not checked against each other, so the caller must pass a pair that belongs
// together.
BaseMessage MakeMetadataMessageFromTemplate(std::string id, std::string_view tmpl,
                                            std::string_view argument) {
  return MakeMessageFromTemplate(std::move(id), tmpl, std::string(argument));
}

// Numbers are formatted here, so a code of 3 and an offset of 17 become the argument texts "3" and
// "17", in that order.
BaseMessage MakeParseErrorMessage(std::string id, std::string_view tmpl, std::int32_t code,
                                  std::size_t offset) {
  return MakeMessageFromTemplate(std::move(id), tmpl, std::to_string(code), std::to_string(offset));
}

}  // namespace Sorn::Provider::Metadata
