#include "api/MetadataInterfaces.h"

#include <memory>
#include <string>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/metadata/services/MetadataServices.h"

namespace {

namespace Metadata = Sorn::Provider::Metadata;

constexpr char kApiMetadataFile[] = "/usr/lib/morvex-pylo/metadata/pylo_api_metadata.json";
constexpr char kStatsMetadataFile[] = "/usr/lib/morvex-pylo/metadata/pylo_stats_api_metadata.json";

// What one area's lines say about its loads.
struct Kind {
  const char* loading;
  const char* failed;
};

template <typename Container>
void Load(const Kind& kind, const std::string& id, const std::string& path, Container& container) {
  PYLO_LOG(GetDefaultLogger(), kInfo) << kind.loading << id << " from " << path << ".";
  const auto error = AddFileSource(id, path, container);
  if (error) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << kind.failed << id << " from " << path << ": " << error->ToString();
  }
}

template <typename Container>
void AppendArea(const Kind& kind, std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces) {
  auto container = std::make_shared<Container>();
  Load(kind, "pylo", kApiMetadataFile, *container);
  Load(kind, "pylo_stats", kStatsMetadataFile, *container);
  for (auto& interface : CreateServices(container)) interfaces.push_back(std::move(interface));
}

}  // namespace

void AppendMetadataInterfaces(std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces) {
  AppendArea<Metadata::Cli::JsonMetadataContainer>({"Loading CLI metadata ", "Error loading CLI "},
                                                   interfaces);
  AppendArea<Metadata::Metamodel::JsonMetadataContainer>(
      {"Loading Model metadata ", "Error loading Model "}, interfaces);
  AppendArea<Metadata::Authentication::JsonMetadataContainer>(
      {"Loading Authn metadata ", "Error loading Authn "}, interfaces);
}
