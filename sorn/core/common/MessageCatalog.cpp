/*
 * Maps message ids to the English templates that serve as their default text.
 * GetDefaultMessageTemplate scans a constant table from the top and returns the template with its
 * placeholders still in place; filling them in is left to the caller. An id that is not in the
 * table yields a fixed fallback text instead of an error. Nothing here changes at run time, so
 * lookups need no lock and no set-up call.
 */
#include "sorn/core/common/MessageCatalog.h"

namespace Sorn::L10n {
namespace {

// One row of the table. Both pointers refer to string literals, which live as long as the program,
// so a row owns nothing and the table needs no construction at start-up.
struct CatalogEntry {
  // The lookup key, compared byte for byte: changing a character here without changing the callers
  // that pass it sends them to the fallback text.
  const char* id;
  // Placeholder numbers are a contract with whoever supplies the arguments, and they differ even
  // between related rows. In the "isnotset" union text the field that must be set is {4}, while in
  // its ".short" form it is {2}, so swapping one id for the other also means passing other
  // arguments.
  const char* text;
};

// Order matters only for duplicate ids: the first entry wins.
constexpr CatalogEntry kCatalog[] = {
    {"sorn.data.unset.non.optional.field", "Unset required field: {1}"},
    {"sorn.data.unset.field", "Unset field value: {1}"},
    {"sorn.data.bad.cast1", "Bad cast: {1}"},
    {"sorn.data.bad.cast2", "Bad cast: {1} -> {2}"},
    {"sorn.data.bad.cast3", "Bad cast: {1} -> {2} : {3}"},
    {"sorn.data.invalid.type", "Invalid type"},
    {"sorn.data.type.mismatch", "Type mismatch: {1} != {2}"},
    {"sorn.data.value.unknown", "Unknown value: {1}"},
    {"sorn.data.comparator.values.not.equal", "Values not equal <{1}>: {2} != {3}"},
    {"sorn.data.value.comp.values.not.eq.sizes", "Values not equal size: {1} != {2}"},
    {"sorn.data.value.comp.struct.names.not.eq", "Struct names not equal: {1} != {2}"},
    {"sorn.data.value.comp.struct.missing.field", "Missing struct field[{1}]: {2},{3}"},
    {"sorn.data.error.getfield.unknown", "GetField unknown field: {1}"},
    {"sorn.data.structure.getfield.unknown", "GetField unknown field: {1}"},
    {"sorn.data.structure.isoneof.value.invalid", "IsOneOf invalid value: {1}"},
    {"sorn.data.compound.field.missing", "Missing field in compound: [{1}] {2}: {3}"},
    {"sorn.data.compound.field.extra", "Extra field in compound: [{1}] {2}: {3}"},
    {"sorn.data.struct.missing.fields", "Missing fields: {1}, {2}"},
    {"sorn.data.union.missing.tag.field", "Missing UnionCase tag field: {1}"},
    {"sorn.data.union.invalid.case.state.isnotset",
     "In the structure '{1}', the field '{2}' is set to '{3}'. Therefore, the field '{4}' must be "
     "set, but it is not."},
    {"sorn.data.union.invalid.case.state.isnotset.short",
     "In the structure '{1}', the field '{2}' must be set, but it is not."},
    {"sorn.data.union.invalid.case.state.isset",
     "In the structure '{1}', the field '{2}' is set to '{3}'. Therefore, the field '{4}' must not "
     "be set, but it is."},
    {"sorn.data.union.invalid.case.state.isset.short",
     "In the structure '{1}', the field '{2}' must not be set, but it is."},
    {"sorn.data.union.invalid.case.state.notag",
     "In the structure '{1}', the field '{2}' is not set. Therefore, the field '{3}' also must not "
     "be set, but it is."},
    {"sorn.data.getvaluebypath.list.not.last",
     "List value is not last in path. Remaining path: {1}"},
    {"sorn.async.api.interface.missing.method", "Interface missing method: {1}[{2}]"},
    {"sorn.invoke.invalid.input", "Invalid input for method: {1}"},
    {"sorn.invoke.invalid.output", "Invalid output for method: {1}"},
    {"sorn.invoke.invalid.error", "Invalid error for method: {1} -> {2}"},
    {"sorn.invoke.unknown.error", "Unknown error for method: {1} -> {2}"},
    {"sorn.provider.interface.already.registered", "Interface already registered: {1}"},
    {"sorn.provider.interface.unknown", "Unknown interface: {1}"},
    {"sorn.provider.invalid.response", "Invalid response for method: {1}"},
    {"sorn.provider.method.signal.not.connected", "Method signal not connected."},
    {"sorn.unknown.request.id", "Unknown request id[{1}]: {2}"},
    {"sorn.async.provider.duplicate.id", "Duplicate Id: {1}"},
    {"sorn.recv.failed", "Receive of frame failed: {1}"},
    {"sorn.send.failed", "Send of frame failed: {1}"},
    {"sorn.invalid.result.code", "Recv of frame failed with code: {1} {2}"},
    {"sorn.invalid.content.type", "Unsupported content type: {1}"},
    {"sorn.connect.failed", "Connection to remote endpoint failed: {1}"},
    {"sorn.trasport.io.failed", "IO failure: {1}"},
    {"sorn.bindings.method.impl.unexpected", "Unexpected error for method: {1} -> {2}"},
    {"sorn.compress.invalid.level", "Invalid compression level {1}, must be between 0 and 9."},
    {"sorn.compress.init.failed", "Deflate init failed with error: {1}, giving up on compression."},
    {"sorn.compress.failed", "Error occurred during zlib compression: ({1}) {2}"},
    {"sorn.decompress.init.failed", "Stream init failed: {1}"},
    {"sorn.decompress.failed", "Error occurred during zlib decompression: ({1}) {2}"},
    {"sorn.core.extractor", "Error: Invalid header"},
    {"sorn.core.extractor.arg", "Error: {1}"},
};

}  // namespace

// Returns a copy, so the caller may alter or keep the result without touching the table. For
// example, "sorn.data.bad.cast2" gives "Bad cast: {1} -> {2}".
std::string GetDefaultMessageTemplate(std::string_view id) {
  // A linear scan, so the rows need no sorting and a new one can go beside its relatives; an
  // unknown id costs a pass over the whole table.
  for (const auto& entry : kCatalog) {
    // Compares whole strings, not prefixes: "sorn.data.bad.cast" matches none of the three
    // numbered rows that begin with it.
    if (id == entry.id) return entry.text;
  }
  // Also reached for an empty id, since no row has one. The text has no placeholder, so neither
  // the id nor the arguments can show up in the message.
  return "Unknown message.";
}

}  // namespace Sorn::L10n
