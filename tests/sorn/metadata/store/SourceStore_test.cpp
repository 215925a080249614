#include "sorn/metadata/store/detail/SourceStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "sorn/metadata/store/CliContainer.h"
#include "tests/sorn/metadata/store/TestFiles.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace SourceStoreCases {
namespace {

namespace Metadata = Sorn::Provider::Metadata;
using Spec = Metadata::Cli::CreateSpec;
using Info = Metadata::Cli::SourceInfo;

// An area whose reader runs a step of the test while the store loads: the
// moment between the store's first look at the id and its storing.
struct RacingArea {
  using CreateSpec = Spec;
  using Info = SourceStoreCases::Info;
  struct SourceData : Metadata::SourceBase<Spec, Info> {
    using SourceBase::SourceBase;
  };
  static constexpr const char* kSourceExists = Metadata::MessageIds::kCliSourceExists;
  static constexpr const char* kSourceNotFound = Metadata::MessageIds::kCliSourceNotFound;
  static constexpr const char* kFileNotFound = Metadata::MessageIds::kCliSourceFileNotFound;

  static inline std::function<void()> whileLoading;

  static bool Read(const Metadata::JsonDocument&, SourceData&, Sorn::BaseMessageList&) {
    // Once: the creation it runs loads too.
    if (auto step = std::exchange(whileLoading, nullptr)) step();
    return true;
  }
  static void SetFingerprint(SourceData& data, const std::string& fingerprint) {
    data.fingerprint = fingerprint;
  }
};

std::shared_ptr<const Spec> FileSpec(const std::string& path, const std::string& description) {
  auto spec = std::make_shared<Spec>();
  spec->type = decltype(spec->type)(decltype(spec->type)::FILE);
  spec->filepath = path;
  spec->description = description;
  return spec;
}

std::string ErrorName(const Sorn::Provider::ErrorPtr& error) {
  return error ? error->GetName() : std::string("none");
}

// Two creations of one id, the second made while the first loads: the
// second stores first, so the first answers "already exists" and the
// source stored is the second's. Through both ways in.
TEST(SourceStoreTest, ACreationOverlappingAnotherOfItsIdAnswersAlreadyExists) {
  const MetadataTest::TempDir dir;
  const std::string path = dir.Write("m.json", "{}");
  Metadata::JsonDocument document;
  document.Parse("{}");
  const Metadata::ParsedSource parsed{&document, "f"};
  using Create = std::function<Sorn::Provider::ErrorPtr(Metadata::SourceStore<RacingArea>&,
                                                        const std::shared_ptr<const Spec>&)>;
  const std::vector<std::pair<std::string, Create>> ways{
      {"Create", [&](auto& store, const auto& spec) { return store.Create("s", spec); }},
      {"CreateFromDocument",
       [&](auto& store, const auto& spec) { return store.CreateFromDocument("s", parsed, spec); }},
  };
  for (const auto& way : ways) {
    const Create& create = way.second;
    Metadata::SourceStore<RacingArea> store;
    Sorn::Provider::ErrorPtr inner = Sorn::Data::ErrorValue::Create("unset");
    RacingArea::whileLoading = [&] { inner = create(store, FileSpec(path, "second")); };
    const Sorn::Provider::ErrorPtr outer = create(store, FileSpec(path, "first"));
    EXPECT_EQ(ErrorName(inner), "none") << way.first;
    EXPECT_EQ(ErrorName(outer), "com.morvex.sorn.std.errors.already_exists") << way.first;
    const auto info = store.Get("s");
    ASSERT_NE(info, nullptr) << way.first;
    EXPECT_EQ(info->description, "second") << way.first;
    EXPECT_EQ(store.List().size(), 1u) << way.first;
  }
}

}  // namespace
}  // namespace SourceStoreCases
