/*
 * Feeds two JSON metadata files into three kinds of container, either to bind the services made
 * from them or only to collect error texts. Both public functions keep one Files object across
 * their three area calls and load through LoadFiles. They differ in the fault callback, which logs
 * or collects, and in whether the loading lines are written.
 */
#include "api/MetadataInterfaces.h"

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/metadata/services/MetadataServices.h"
#include "sorn/metadata/store/MetadataFile.h"

namespace {

namespace Metadata = Sorn::Provider::Metadata;

constexpr char kApiMetadataFile[] = "/usr/lib/morvex-pylo/metadata/pylo_api_metadata.json";
constexpr char kStatsMetadataFile[] = "/usr/lib/morvex-pylo/metadata/pylo_stats_api_metadata.json";

// What one area's lines say about its loads.
struct Kind {
  // Both texts end in a space because the id follows directly: kModel.failed with "pylo_stats"
  // starts the line "Error loading Model pylo_stats from ".
  const char* loading;
  const char* failed;
};

constexpr Kind kCli{"Loading CLI metadata ", "Error loading CLI "};
constexpr Kind kModel{"Loading Model metadata ", "Error loading Model "};
constexpr Kind kAuthn{"Loading Authn metadata ", "Error loading Authn "};

// The two files, each read once for the three areas (MetadataFile.h).
struct Files {
  Metadata::MetadataFile api{kApiMetadataFile};
  Metadata::MetadataFile stats{kStatsMetadataFile};
};

// Loads both files into the container; fault gets the text of each failure.
template <typename Container, typename Fault>
void LoadFiles(const Kind& kind, Files& files, Container& container, bool logLoading, Fault fault) {
  // The tuples carry pointers, so that every area works on the caller's two MetadataFile objects
  // and not on copies.
  for (const auto& [id, path, file] :
       {std::tuple{"pylo", kApiMetadataFile, &files.api},
        std::tuple{"pylo_stats", kStatsMetadataFile, &files.stats}}) {
    if (logLoading) {
      PYLO_LOG(GetDefaultLogger(), kInfo) << kind.loading << id << " from " << path << ".";
    }
    // A fault does not end the loop: when the first file fails, the second is still added.
    if (const auto error = file->AddTo(id, container)) {
      fault(std::string(kind.failed) + id + " from " + path + ": " + error->ToString());
    }
  }
}

template <typename Container>
void AppendArea(const Kind& kind, Files& files,
                std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces) {
  auto container = std::make_shared<Container>();
  LoadFiles(kind, files, *container, true,
            [](const std::string& text) { PYLO_LOG(GetDefaultLogger(), kWarning) << text; });
  // The container's type decides which services are made, so an area is chosen by its template
  // argument alone.
  for (auto& interface : CreateServices(container)) interfaces.push_back(std::move(interface));
}

template <typename Container>
void CheckArea(const Kind& kind, Files& files, std::vector<std::string>& faults) {
  // Filled only for the errors that AddTo returns, then dropped; no services are made from it.
  auto container = std::make_shared<Container>();
  LoadFiles(kind, files, *container, false,
            [&faults](const std::string& text) { faults.push_back(text); });
}

}  // namespace

void AppendMetadataInterfaces(std::vector<Sorn::Provider::AsyncApiInterfacePtr>& interfaces) {
  Files files;
  AppendArea<Metadata::Cli::JsonMetadataContainer>(kCli, files, interfaces);
  AppendArea<Metadata::Metamodel::JsonMetadataContainer>(kModel, files, interfaces);
  AppendArea<Metadata::Authentication::JsonMetadataContainer>(kAuthn, files, interfaces);
}

std::vector<std::string> CheckMetadataFiles() {
  // A file that fails in every area is listed once for each, under that area's text, so two bad
  // files give up to six entries.
  std::vector<std::string> faults;
  Files files;
  CheckArea<Metadata::Cli::JsonMetadataContainer>(kCli, files, faults);
  CheckArea<Metadata::Metamodel::JsonMetadataContainer>(kModel, files, faults);
  CheckArea<Metadata::Authentication::JsonMetadataContainer>(kAuthn, files, faults);
  return faults;
}
