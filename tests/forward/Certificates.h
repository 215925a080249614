#pragma once

// The transport tests' certificates, made with the openssl command in a
// folder of their own (removed at the end): a CA ("ca"), a server
// certificate for 127.0.0.1 ("server") and a client certificate ("client")
// it signed, and a second CA ("other") that signed nothing; each NAME.pem
// with its NAME.key.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/Shell.h"

namespace ForwardTesting {

class Certificates {
 public:
  explicit Certificates(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             ("pylo-forward-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string out = Testing::Shell(
        "cd " + dir_.string() + " && " +
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext && " +
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext && " +
        "for ca in ca other; do openssl req -x509 " + key +
        " -keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca || exit 1; done && " +
        "for who in server client; do openssl req " + key +
        " -keyout $who.key -out $who.csr -subj /CN=$who && " +
        "openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 " +
        "-extfile $who.ext -out $who.pem || exit 1; done 2>&1 && echo made");
    made_ = out.find("made") != std::string::npos;
    if (!made_) {
      error_ = out;
    }
  }
  ~Certificates() { std::filesystem::remove_all(dir_); }
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  // Whether openssl made them all; what it said otherwise.
  bool made() const { return made_; }
  const std::string& error() const { return error_; }

  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name));
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path dir_;
  bool made_ = false;
  std::string error_;
};

}  // namespace ForwardTesting
