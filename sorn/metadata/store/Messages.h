#pragma once

// The metadata message catalog and the message builders of the metadata
// containers, their readers and their services. The catalog is separate from
// the framework's built-in one: neither falls back to the other.
//
// Ids are spelled as the catalog spells them, and that spelling is the id on
// the wire: the container and service ids begin "sorn.metada." and the parse
// and JSON ids "sorn.metadata.". Every id raised here has its row, so no
// metadata message reads "Unknown message.".
//
// Constant data and pure functions: any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sorn/core/common/BaseMessage.h"

namespace Sorn::Provider::Metadata {

namespace MessageIds {
inline constexpr char kCliNamespaceNotFound[] = "sorn.metada.cli.namespace.not.found";
inline constexpr char kCliCommandNotFound[] = "sorn.metada.cli.command.not.found";
inline constexpr char kCliSourceNotFound[] = "sorn.metada.cli.source.not.found";
inline constexpr char kCliSourceFileNotFound[] = "sorn.metada.cli.source.file.not.found";
inline constexpr char kCliSourceExists[] = "sorn.metada.cli.source.exists";
inline constexpr char kCliParseError[] = "sorn.metadata.cli.parse.error";
inline constexpr char kJsonInvalidField[] = "sorn.metadata.json.invalid.field";
inline constexpr char kJsonInvalidNodeType[] = "sorn.metadata.json.invalid.node.type";
inline constexpr char kJsonInvalidEnumValue[] = "sorn.metadata.json.invalid.enum.value";
inline constexpr char kJsonMissingField[] = "sorn.metadata.json.missing.field";
inline constexpr char kMetamodelSourceNotFound[] = "sorn.metada.metamodel.source.not.found";
inline constexpr char kMetamodelSourceFileNotFound[] =
    "sorn.metada.metamodel.source.file.not.found";
inline constexpr char kMetamodelSourceExists[] = "sorn.metada.metamodel.source.exists";
inline constexpr char kMetamodelParseError[] = "sorn.metadata.metamodel.parse.error";
inline constexpr char kMetamodelComponentNotFound[] = "sorn.metada.metamodel.component.not.found";
inline constexpr char kMetamodelPackageNotFound[] = "sorn.metada.metamodel.package.not.found";
inline constexpr char kMetamodelServiceNotFound[] = "sorn.metada.metamodel.service.not.found";
inline constexpr char kMetamodelOperationNotFound[] = "sorn.metada.metamodel.operation.not.found";
inline constexpr char kMetamodelStructureNotFound[] = "sorn.metada.metamodel.structure.not.found";
inline constexpr char kMetamodelResourceNotFound[] = "sorn.metada.metamodel.resource.not.found";
inline constexpr char kMetamodelEnumerationNotFound[] =
    "sorn.metada.metamodel.enumeration.not.found";
inline constexpr char kAuthenticationSourceNotFound[] =
    "sorn.metada.authentication.source.not.found";
inline constexpr char kAuthenticationSourceFileNotFound[] =
    "sorn.metada.authentication.source.file.not.found";
inline constexpr char kAuthenticationSourceExists[] = "sorn.metada.authentication.source.exists";
inline constexpr char kAuthenticationParseError[] = "sorn.metadata.authentication.parse.error";
inline constexpr char kAuthenticationComponentNotFound[] =
    "sorn.metada.authentication.component.not.found";
inline constexpr char kAuthenticationPackageNotFound[] =
    "sorn.metada.authentication.package.not.found";
inline constexpr char kAuthenticationServiceNotFound[] =
    "sorn.metada.authentication.service.not.found";
inline constexpr char kAuthenticationOperationNotFound[] =
    "sorn.metada.authentication.operation.not.found";
inline constexpr char kAuthenticationInvalidServiceId[] =
    "sorn.metada.authentication.invalid.service.id";
inline constexpr char kAuthenticationInvalidOperationId[] =
    "sorn.metada.authentication.invalid.operation.id";
inline constexpr char kAuthenticationUnknownSchemaName[] =
    "sorn.metadata.authentication.json.unknown.schema.name";
// The bounds on what a metadata file may hold.
inline constexpr char kJsonTooDeep[] = "sorn.metadata.json.too.deep";
inline constexpr char kSourceFileTooLarge[] = "sorn.metadata.source.file.too.large";
}  // namespace MessageIds

// The English template of `id`, or "Unknown message." for an id the
// catalog lacks (compared whole, byte for byte).
std::string GetDefaultMessageTemplate(std::string_view id);

// {id, the id's template with "{1}" (and "{2}") replaced, the argument texts}.
BaseMessage MakeMetadataMessage(std::string id, std::string_view argument);
BaseMessage MakeMetadataMessage(std::string id, std::string_view first, std::string_view second);
// The same with the template already looked up.
BaseMessage MakeMetadataMessageFromTemplate(std::string id, std::string_view tmpl,
                                            std::string_view argument);

// A parse-error message: {1} the parser's error code, {2} the byte offset,
// both in decimal ("Metamodel source file parse error : 3 at 17").
BaseMessage MakeParseErrorMessage(std::string id, std::string_view tmpl, std::int32_t code,
                                  std::size_t offset);

}  // namespace Sorn::Provider::Metadata
