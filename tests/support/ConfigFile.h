/*
 * Gives a test the path of a real file holding its text, good only while the object lives.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace Testing {

// A config file in a fresh temp directory, removed afterwards.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    char tmpl[] = "/tmp/jsonconfig-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "config.json";
    // The temporary stream closes as this statement ends, so the text is written before Path is
    // used.
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { std::filesystem::remove_all(dir_); }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace Testing
