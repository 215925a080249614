#pragma once

// docs/configuration.md, written from the parts' declarations
// (ConfigKeys.h): one table per part, in the order the start reads them.
// Printed by pylo-config-reference (ConfigReference.cpp); a test holds the
// committed file to it. Not part of the daemon.

#include <string>

#include "app/detail/ConfigKeys.h"

inline std::string ConfigurationReference() {
  std::string out =
      "# Configuration reference\n"
      "\n"
      "<!-- Written by pylo-config-reference (app/ConfigReference.cpp) from the keys each part\n"
      "     declares beside its code; tests/app/ConfigReference_test.cpp fails when this file\n"
      "     differs. Do not edit: run `build/test/app/pylo-config-reference > "
      "docs/configuration.md`. -->\n"
      "\n"
      "Every key of the configuration file, grouped by the part that reads it, in\n"
      "the order the start reads them; [Configuration](operating.md#configuration)\n"
      "says how the file is read. Sections named in quotes are those of the\n"
      "references in this folder (the README lists them). A default of\n"
      "\"required\" means the start refuses a file without the key.\n"
      "\n"
      "A number is refused, naming the key and the value, when it is outside\n"
      "the range its row gives (\"else refused\"), a fraction, or a boolean.\n"
      "The keys marked \"converted\" are those the service has always had, read\n"
      "as they always were: a number beyond the type keeps its low bits, a\n"
      "fraction is truncated, a boolean reads as 0 or 1, a negative count as a\n"
      "very large one, and a count below its floor is raised to it; whenever the\n"
      "value used differs from the value written, the start and `pylo\n"
      "--check-config` warn with the key, both values and why. Across keys,\n"
      "every door's port differs from every other's on an overlapping address\n"
      "(TCP 6832 and UDP 6831 included), a file key names a regular file, and\n"
      "a folder the start makes has a parent.\n";
  for (const ConfigPart& part : kConfigParts) {
    out += "\n## " + std::string(part.title) + "\n\n";
    out += std::string(part.about) + " Declared in `" + std::string(part.folder) + "`.\n\n";
    out += "| key | type | values | default | meaning |\n| --- | --- | --- | --- | --- |\n";
    for (const ConfigKey& key : part.keys) {
      std::string shown(key.defaultShown);
      if (shown.empty())
        shown = key.defaultJson.empty() ? "required" : std::string(key.defaultJson);
      out += "| " + std::string(key.key) + " | " + std::string(KeyTypeName(key.type)) + " | " +
             KeyValues(key) + " | " + shown + " | " + std::string(key.meaning) + " |\n";
    }
  }
  return out;
}
