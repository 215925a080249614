/*
 * Checks how a message id becomes a text and how such messages travel inside errors. An id selects
 * a default template, the arguments are formatted into it and also kept beside it in order, and an
 * id without an entry falls back to "Unknown message.". The last test puts messages into the
 * standard errors and reads them back through Describe, which gives the error's name first and
 * then one string for each message.
 */
#include "sorn/metadata/store/Messages.h"

#include <gtest/gtest.h>

#include "sorn/metadata/store/Errors.h"
#include "tests/sorn/metadata/store/TestFiles.h"

namespace {

using namespace Sorn::Provider::Metadata;

TEST(MetadataCatalogTest, TemplatesFormatWithTheirArguments) {
  const auto operation = MakeMetadataMessage(MessageIds::kMetamodelOperationNotFound, "a.b", "get");
  EXPECT_EQ(operation.default_message, "Metamodel operation not found: a.b[get]");
  EXPECT_EQ(operation.args, (std::vector<std::string>{"a.b", "get"}));

  // The id is passed and the template looked up separately, so both must name the same id or the
  // message would carry another's text. The two numbers end up as strings in args.
  const auto parse =
      MakeParseErrorMessage(MessageIds::kMetamodelParseError,
                            GetDefaultMessageTemplate(MessageIds::kMetamodelParseError), 3, 17);
  EXPECT_EQ(parse.id, "sorn.metadata.metamodel.parse.error");
  EXPECT_EQ(parse.default_message, "Metamodel source file parse error : 3 at 17");
  EXPECT_EQ(parse.args, (std::vector<std::string>{"3", "17"}));

  const auto missing = MakeMetadataMessage(MessageIds::kJsonMissingField, "documentation");
  EXPECT_EQ(missing.default_message, "Json parse missing field: documentation");
}

TEST(MetadataCatalogTest, OnlyExactIdsMatch) {
  // Near misses: a trailing space, upper case, the empty id, an id of another area, and "metadata"
  // where the catalogue's id has "metada". Matching is on the exact spelling, so the prefix cannot
  // be changed on one side alone.
  for (const char* id : {"sorn.metada.cli.source.exists ", "SORN.METADA.CLI.SOURCE.EXISTS", "",
                         "sorn.data.invalid.type", "sorn.metadata.cli.source.exists"}) {
    // The quotes make the trailing space and the empty id visible in a failure.
    EXPECT_EQ(GetDefaultMessageTemplate(id), "Unknown message.") << '"' << id << '"';
  }
  // An unknown id still gives a message, and its arguments are kept although no template uses
  // them.
  const auto unknown = MakeMetadataMessage("sorn.metadata.nothing", "x");
  EXPECT_EQ(unknown.default_message, "Unknown message.");
  EXPECT_EQ(unknown.args, std::vector<std::string>{"x"});
}

// Every id the stores raise has its text: none reads "Unknown message.".
TEST(MetadataCatalogTest, EveryRaisedIdHasItsText) {
  using namespace MessageIds;
  // The list is kept by hand: a new id is checked only once it is added here.
  for (const char* id : {kCliNamespaceNotFound,
                         kCliCommandNotFound,
                         kCliSourceNotFound,
                         kCliSourceFileNotFound,
                         kCliSourceExists,
                         kCliParseError,
                         kJsonInvalidField,
                         kJsonInvalidNodeType,
                         kJsonInvalidEnumValue,
                         kJsonMissingField,
                         kMetamodelSourceNotFound,
                         kMetamodelSourceFileNotFound,
                         kMetamodelSourceExists,
                         kMetamodelParseError,
                         kMetamodelComponentNotFound,
                         kMetamodelPackageNotFound,
                         kMetamodelServiceNotFound,
                         kMetamodelOperationNotFound,
                         kMetamodelStructureNotFound,
                         kMetamodelResourceNotFound,
                         kMetamodelEnumerationNotFound,
                         kAuthenticationSourceNotFound,
                         kAuthenticationSourceFileNotFound,
                         kAuthenticationSourceExists,
                         kAuthenticationParseError,
                         kAuthenticationComponentNotFound,
                         kAuthenticationPackageNotFound,
                         kAuthenticationServiceNotFound,
                         kAuthenticationOperationNotFound,
                         kAuthenticationInvalidServiceId,
                         kAuthenticationInvalidOperationId,
                         kAuthenticationUnknownSchemaName,
                         kJsonTooDeep,
                         kSourceFileTooLarge}) {
    EXPECT_NE(GetDefaultMessageTemplate(id), "Unknown message.") << id;
  }
}

TEST(MetadataErrorsTest, StandardErrorsCarryTheirMessages) {
  const Sorn::BaseMessageList messages{MakeMetadataMessage(MessageIds::kCliSourceExists, "s")};
  EXPECT_EQ(
      MetadataTest::Describe(Sorn::Provider::MakeAlreadyExistsError(messages)),
      (std::vector<std::string>{"com.morvex.sorn.std.errors.already_exists",
                                "sorn.metada.cli.source.exists{s}|Cli source already exists: s"}));
  // Only the name is compared here; the next two checks compare the whole result, so they also
  // show that no messages means no further strings.
  EXPECT_EQ(MetadataTest::Describe(Sorn::Provider::MakeNotFoundError({}))[0],
            "com.morvex.sorn.std.errors.not_found");
  EXPECT_EQ(MetadataTest::Describe(MakeInvalidArgumentError({})),
            std::vector<std::string>{"com.morvex.sorn.std.errors.invalid_argument"});
  EXPECT_EQ(MetadataTest::Describe(MakeUnsupportedError()),
            std::vector<std::string>{"com.morvex.sorn.std.errors.unsupported"});
}

}  // namespace
