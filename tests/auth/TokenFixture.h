#pragma once

// Real credentials for token-authentication tests: keys and certificates
// from openssl, SAML tokens signed by xmlsec1, all made fresh in a temporary
// directory by tests/auth/make-token-fixture.sh (its header lists the files).
//
//   TokenFixture fixture;                               // once per suite: ~1 s
//   JwksServer proxy(true, {"--cert", fixture.Path("idp.pem")});
//   auto cache = CertificateCache::Create(proxy.Port(), mainLoop);
//   std::string token = fixture.Token("admin-bearer");  // bearer, administrator
//   std::string sig = TokenFixture::Sign(fixture.Path("client-rsa.key"), canonicalText);
//
// The binary needs PYLO_TOKEN_FIXTURE defined as the script's path (and
// PYLO_JWKS_SERVER for the JwksServer).

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class TokenFixture {
 public:
  explicit TokenFixture(const std::string& script = PYLO_TOKEN_FIXTURE) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pylo-tokens-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    Run("'" + script + "' '" + dir_ + "' 2>&1");
  }
  ~TokenFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TokenFixture(const TokenFixture&) = delete;
  TokenFixture& operator=(const TokenFixture&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }
  // The text of NAME.xml.
  std::string Token(const std::string& name) const { return Read(Path(name + ".xml")); }
  std::vector<unsigned char> Der(const std::string& file) const {
    const std::string text = Read(Path(file));
    return {text.begin(), text.end()};
  }

  // Standard base64 of `openssl dgst -<digest> -sign key` over text (PKCS #1
  // v1.5 for an RSA key, DER ECDSA for an EC key).
  std::string Sign(const std::string& key, const std::string& text,
                   const std::string& digest = "sha256") const {
    const std::string file = Path("request-" + std::to_string(++signed_) + ".txt");
    std::ofstream(file, std::ios::binary) << text;
    std::string out =
        Run("openssl dgst -" + digest + " -sign '" + key + "' '" + file + "' | base64 -w0");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // Output of a shell command made of fixed parts and our own paths only.
  static std::string Run(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + out);
    return out;
  }

  std::string dir_;
  mutable int signed_ = 0;
};
