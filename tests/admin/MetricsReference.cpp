// Writes docs/metrics.md: every family of the scrape in its order, from the
// families declared beside their counters.
//   <build>/admin/metrics_reference docs/metrics.md
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/admin/AllSources.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: metrics_reference FILE\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("pylo-metrics-reference-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    const AdminTest::AllSources all(dir);
    std::ofstream(argv[1], std::ios::binary)
        << AdminTest::Reference(Admin::MetricsWriter::Families(*all.Sources()));
  }
  StatsTest::RunMainServiceJobs();
  std::filesystem::remove_all(dir);
  return 0;
}
