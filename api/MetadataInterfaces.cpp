#include "api/MetadataInterfaces.h"

#include <memory>
#include <string>
#include <utility>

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

constexpr Kind kCli{"Loading CLI metadata ", "Error loading CLI "};
constexpr Kind kModel{"Loading Model metadata ", "Error loading Model "};
constexpr Kind kAuthn{"Loading Authn metadata ", "Error loading Authn "};

// Loads both files into the container; fault gets the text of each failure.
template <typename Container, typename Fault>
void LoadFiles(const Kind& kind, Container& container, bool logLoading, Fault fault) {
  for (const auto& [id, path] :
       {std::pair{"pylo", kApiMetadataFile}, std::pair{"pylo_stats", kStatsMetadataFile}}) {
    if (logLoading) {
      PYLO_LOG(GetDefaultLogger(), kInfo) << kind.loading << id << " from " << path << ".";
    }
    if (const auto error = AddFileSource(id, path, container)) {
      fault(std::string(kind.failed) + id + " from " + path + ": " + error->ToString());
    }
  }
}

template <typename Container>
void AppendArea(const Kind& kind, std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces) {
  auto container = std::make_shared<Container>();
  LoadFiles(kind, *container, true,
            [](const std::string& text) { PYLO_LOG(GetDefaultLogger(), kWarning) << text; });
  for (auto& interface : CreateServices(container)) interfaces.push_back(std::move(interface));
}

template <typename Container>
void CheckArea(const Kind& kind, std::vector<std::string>& faults) {
  auto container = std::make_shared<Container>();
  LoadFiles(kind, *container, false,
            [&faults](const std::string& text) { faults.push_back(text); });
}

}  // namespace

void AppendMetadataInterfaces(std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces) {
  AppendArea<Metadata::Cli::JsonMetadataContainer>(kCli, interfaces);
  AppendArea<Metadata::Metamodel::JsonMetadataContainer>(kModel, interfaces);
  AppendArea<Metadata::Authentication::JsonMetadataContainer>(kAuthn, interfaces);
}

std::vector<std::string> CheckMetadataFiles() {
  std::vector<std::string> faults;
  CheckArea<Metadata::Cli::JsonMetadataContainer>(kCli, faults);
  CheckArea<Metadata::Metamodel::JsonMetadataContainer>(kModel, faults);
  CheckArea<Metadata::Authentication::JsonMetadataContainer>(kAuthn, faults);
  return faults;
}
