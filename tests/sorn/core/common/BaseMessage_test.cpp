/*
 * Pins down the message catalog and the messages built from it. A message carries its id, the
 * finished default text and the arguments as texts; MakeMessage finds the template by id, while
 * MakeMessageFromTemplate is handed one. The tests go from the bare lookup, through filling
 * placeholders with too few, enough or too many arguments, to format specs and the cutting of long
 * arguments. Text and arguments are compared separately, because a spec changes only the text,
 * whereas the cut changes both.
 */
#include "sorn/core/common/BaseMessage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/common/MessageCatalog.h"

namespace {

using Args = std::vector<std::string>;

TEST(MessageCatalog, TemplatesById) {
  // Ids and texts are both compared exactly, so a reworded template or a renamed id has to be
  // changed here as well. Placeholders count from one. Ids are matched as they are spelled:
  // "sorn.trasport.io.failed" is the one that is found, and the loop below expects
  // "sorn.transport.io.failed" to be unknown. Two ids may share a text, as the two getfield ones
  // do, so a text alone does not tell which message it came from.
  const std::pair<const char*, const char*> catalog[] = {
      {"sorn.data.unset.non.optional.field", "Unset required field: {1}"},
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
       "In the structure '{1}', the field '{2}' is set to '{3}'. Therefore, the field '{4}' must "
       "be set, but it is not."},
      {"sorn.data.union.invalid.case.state.isnotset.short",
       "In the structure '{1}', the field '{2}' must be set, but it is not."},
      {"sorn.data.union.invalid.case.state.isset",
       "In the structure '{1}', the field '{2}' is set to '{3}'. Therefore, the field '{4}' must "
       "not be set, but it is."},
      {"sorn.data.union.invalid.case.state.isset.short",
       "In the structure '{1}', the field '{2}' must not be set, but it is."},
      {"sorn.data.union.invalid.case.state.notag",
       "In the structure '{1}', the field '{2}' is not set. Therefore, the field '{3}' also must "
       "not be set, but it is."},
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
      {"sorn.compress.init.failed",
       "Deflate init failed with error: {1}, giving up on compression."},
      {"sorn.compress.failed", "Error occurred during zlib compression: ({1}) {2}"},
      {"sorn.decompress.init.failed", "Stream init failed: {1}"},
      {"sorn.decompress.failed", "Error occurred during zlib decompression: ({1}) {2}"},
      {"sorn.core.extractor", "Error: Invalid header"},
      {"sorn.core.extractor.arg", "Error: {1}"},
  };
  for (const auto& [id, text] : catalog) {
    EXPECT_EQ(Sorn::L10n::GetDefaultMessageTemplate(id), text) << id;
  }
  // Lookup is exact: no prefix, no case folding, no trailing blank.
  for (const char* unknown : {"", "sorn.data", "SORN.INVOKE.INVALID.INPUT",
                              "sorn.invoke.invalid.input ", "sorn.transport.io.failed"}) {
    // An unknown id gives this fixed text instead of a failure, so a misspelt id at a call site
    // shows only in the wording of its message.
    EXPECT_EQ(Sorn::L10n::GetDefaultMessageTemplate(unknown), "Unknown message.") << unknown;
  }
}

TEST(MakeMessage, ByArgumentCount) {
  struct Case {
    Sorn::BaseMessage made;
    Sorn::BaseMessage expected;
  };
  const std::string text = "svc.op";
  // Each row sets a built message beside its id, text and arguments written out by hand. With
  // "Missing fields: {1}, {2}" and the single argument "a", the first place is filled, the literal
  // ", " is kept, and the text ends where {2} has nothing to show. The arguments come both as a
  // std::string variable and as literals, so both kinds have to be accepted.
  const Case cases[] = {
      {Sorn::MakeMessage("sorn.provider.method.signal.not.connected"),
       {"sorn.provider.method.signal.not.connected", "Method signal not connected.", {}}},
      {Sorn::MakeMessage("sorn.invoke.invalid.input", text),
       {"sorn.invoke.invalid.input", "Invalid input for method: svc.op", {"svc.op"}}},
      {Sorn::MakeMessage("sorn.invoke.invalid.error", text, "com.x.err"),
       {"sorn.invoke.invalid.error",
        "Invalid error for method: svc.op -> com.x.err",
        {"svc.op", "com.x.err"}}},
      {Sorn::MakeMessage("sorn.data.union.invalid.case.state.notag", "S", "tag", "f"),
       {"sorn.data.union.invalid.case.state.notag",
        "In the structure 'S', the field 'tag' is not set. Therefore, the field 'f' also must "
        "not be set, but it is.",
        {"S", "tag", "f"}}},
      {Sorn::MakeMessage("sorn.data.union.invalid.case.state.isset", "S", "tag", "A", "f"),
       {"sorn.data.union.invalid.case.state.isset",
        "In the structure 'S', the field 'tag' is set to 'A'. Therefore, the field 'f' must not "
        "be set, but it is.",
        {"S", "tag", "A", "f"}}},
      // Too few arguments: the text stops at the first placeholder without one.
      {Sorn::MakeMessage("sorn.data.struct.missing.fields", "a"),
       {"sorn.data.struct.missing.fields", "Missing fields: a, ", {"a"}}},
      // Too many: the extra ones are still recorded.
      {Sorn::MakeMessage("sorn.data.invalid.type", "x"),
       {"sorn.data.invalid.type", "Invalid type", {"x"}}},
      {Sorn::MakeMessage("no.such.id", "arg"), {"no.such.id", "Unknown message.", {"arg"}}},
      // Without arguments the template stands as it is, placeholders included.
      {Sorn::MakeMessage("sorn.invoke.invalid.input"),
       {"sorn.invoke.invalid.input", "Invalid input for method: {1}", {}}},
      {Sorn::MakeMessageFromTemplate("x.y", "a{{b}} {1}"), {"x.y", "a{{b}} {1}", {}}},
      // Argument text is never substituted a second time.
      {Sorn::MakeMessage("sorn.invoke.invalid.input", "{1}{}{{"),
       {"sorn.invoke.invalid.input", "Invalid input for method: {1}{}{{", {"{1}{}{{"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.made, c.expected) << c.expected.id << " / " << c.made.default_message;
  }
}

// A spec shapes the text only. "{1:-5}" pads "ab" on the right to five characters and "{2:x}"
// writes 255 as ff, yet the recorded arguments stay "ab" and "255". Whoever fills another template
// from args therefore gets plain values, not ones already padded or in hexadecimal.
TEST(MakeMessage, ArgumentTextsIgnoreTheTemplateSpec) {
  const std::int64_t number = 255;
  const auto message =
      Sorn::MakeMessageFromTemplate("id", "[{1:-5}] [{2:x}] {3}", "ab", number, std::string("s"));
  EXPECT_EQ(message.default_message, "[ab   ] [ff] s");
  EXPECT_EQ(message.args, (Args{"ab", "255", "s"}));
}

// Square brackets in a template are ordinary text, so {2} is filled inside them and they stay in
// the result.
TEST(MakeMessage, FromTemplateWithTwoStrings) {
  const std::string iface = "com.x.svc";
  const std::string method = "get";
  const auto message =
      Sorn::MakeMessageFromTemplate("sorn.async.api.interface.missing.method",
                                    "Interface missing method: {1}[{2}]", iface, method);
  EXPECT_EQ(message.default_message, "Interface missing method: com.x.svc[get]");
  EXPECT_EQ(message.args, (Args{"com.x.svc", "get"}));
}

// Arguments are the client's own texts as often as not: each is cut, at the
// start of a character, so that a message stays a few hundred bytes.
TEST(MakeMessage, LongArgumentsAreCutAtACharacter) {
  // The limit counts bytes, not characters. The cases are built from the constant, so they still
  // meet the boundary when its value changes.
  const std::size_t limit = Sorn::kMaxMessageArgumentBytes;
  const std::string fits(limit, 'a');
  const std::string ascii = std::string(limit, 'b') + "beyond";
  // A two-byte character across the limit goes as a whole.
  const std::string straddling = std::string(limit - 1, 'c') + "\xc3\xa9" + "d";
  // The three dots come on top of the limit: a cut ASCII argument ends up limit + 3 bytes long. In
  // the straddling case the two-byte character would begin at the last allowed byte, so the cut
  // moves back before it and keeps limit - 1 bytes plus the dots. An argument of exactly limit
  // bytes gets no dots.
  const struct {
    const char* what;
    std::string argument;
    std::string kept;
  } cases[] = {
      {"at the limit", fits, fits},
      {"ASCII beyond", ascii, std::string(limit, 'b') + "..."},
      {"a character across the limit", straddling, std::string(limit - 1, 'c') + "..."},
      {"megabytes", std::string(2'400'000, 'e'), std::string(limit, 'e') + "..."},
  };
  for (const auto& c : cases) {
    const auto message = Sorn::MakeMessage("sorn.invoke.invalid.input", c.argument);
    // The recorded argument is cut just like the text; otherwise the message would still carry the
    // megabytes in args.
    EXPECT_EQ(message.args, Args{c.kept}) << c.what;
    EXPECT_EQ(message.default_message, "Invalid input for method: " + c.kept) << c.what;
  }
  // Short arguments keep their descriptors, and the template its specs.
  const std::int64_t number = 255;
  // One long argument must not change how its neighbours are formatted. 255 still comes out as ff,
  // which shows that it reached the template as a number and not as the text "255", while the
  // second argument is cut in the same call.
  const auto message = Sorn::MakeMessageFromTemplate("id", "[{1:x}] {2}", number, ascii);
  EXPECT_EQ(message.default_message, "[ff] " + std::string(limit, 'b') + "...");
}

}  // namespace
