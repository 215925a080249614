// pylo-config-reference: prints docs/configuration.md from the parts'
// declarations. A build tool, not installed.

#include <cstdio>

#include "app/detail/ConfigReference.h"

int main() {
  std::fputs(ConfigurationReference().c_str(), stdout);
  return 0;
}
