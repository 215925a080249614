// The project's documentation as the tests read it: README.md, then every
// docs/*.md in name order. A test that holds a table, a figure or an example
// of the documentation to the code finds it wherever it stands, so moving a
// section between files does not leave it unchecked.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Testing {

// The files, README.md first; root is the checkout.
inline std::vector<std::filesystem::path> DocumentationFiles(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> docs;
  if (std::filesystem::is_directory(root / "docs")) {
    for (const auto& entry : std::filesystem::directory_iterator(root / "docs")) {
      if (entry.is_regular_file() && entry.path().extension() == ".md")
        docs.push_back(entry.path());
    }
  }
  std::sort(docs.begin(), docs.end());
  docs.insert(docs.begin(), root / "README.md");
  return docs;
}

// Their texts one after another, each ending with a line feed, so a block
// at the end of one file never runs into the next.
inline std::string DocumentationText(const std::filesystem::path& root) {
  std::string text;
  for (const auto& file : DocumentationFiles(root)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    text += read.str();
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  return text;
}

}  // namespace Testing
