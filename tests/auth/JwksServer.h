/*
 * Runs the test server script as a child process and lets tests steer it over HTTP. The
 * constructor starts the script and reads its standard output until READY, collecting the port and
 * any certificates, so a finished object can be used at once. Control then sends each command as a
 * GET request on the learned port. The destructor ends the process.
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/HttpClient.h"
#include "auth/detail/TcpSocket.h"
#include "sorn/core/common/Base64.h"

// Passed to the spawn call so that the script inherits the environment of the test.
extern char** environ;

// The stand-in reverse proxy of tests/auth/jwks_server.py, started on an
// ephemeral loopback port for the life of the object. args go to the script
// (for instance {"--cert", "/path/idp.pem"} to serve that certificate).
class JwksServer {
 public:
  explicit JwksServer(bool certificates = true, std::vector<std::string> args = {}) {
    int fds[2];
    if (::pipe(fds) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The script's standard output becomes the write end of the pipe, and the read end is closed
    // in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string python = "python3";
    std::string script = PYLO_JWKS_SERVER;
    std::string flag = "--no-certs";
    // argv only borrows the character buffers of these strings and of args, so they have to live
    // until the spawn call returns. The list must end with a null pointer.
    std::vector<char*> argv{python.data(), script.data()};
    if (!certificates) {
      argv.push_back(flag.data());
    }
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end already closed, the stream ends when the child does, and
    // ReadLine throws instead of waiting.
    out_ = ::fdopen(fds[0], "r");
    if (rc != 0 || out_ == nullptr) {
      throw std::runtime_error("cannot start " + script);
    }
    // "PORT 40123" sets port_ to 40123, and certificates keep the order in which they are printed.
    // Any other line before READY stops the start with its text in the exception.
    for (std::string line = ReadLine(); line != "READY"; line = ReadLine()) {
      if (line.rfind("PORT ", 0) == 0) {
        port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
      } else if (line.rfind("CERT ", 0) == 0) {
        std::string error;
        certificates_.push_back(Sorn::Base64Decode(line.substr(5), error));
      } else {
        throw std::runtime_error("jwks server said: " + line);
      }
    }
  }
  ~JwksServer() {
    ::kill(pid_, SIGTERM);
    // Waiting after the signal collects the child, so no zombie process is left behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(out_);
  }
  JwksServer(const JwksServer&) = delete;
  JwksServer& operator=(const JwksServer&) = delete;

  uint16_t Port() const { return port_; }
  // The DER bytes of certificates A, B and C.
  const std::vector<std::vector<unsigned char>>& Certificates() const { return certificates_; }

  void SetMode(const std::string& mode) { Control("/control/mode/" + mode); }
  // discovery, jwks (requests of each document), connections, maxConcurrent.
  nlohmann::json Stats() { return nlohmann::json::parse(Control("/control/stats")); }

 private:
  // A line has to fit in 8191 characters, since a longer one would come back in pieces. Line
  // endings are removed so that READY compares equal.
  std::string ReadLine() {
    char buf[8192];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) {
      throw std::runtime_error("jwks server ended early");
    }
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    return line;
  }

  std::string Control(const std::string& path) {
    // A new client each time means that each command adds one connection to the server's count.
    HttpClient<TcpSocket> client("127.0.0.1", port_);
    HttpClientResponse response;
    if (!client.Get(path, response)) {
      throw std::runtime_error("control request failed: " + path);
    }
    return response.body;
  }

  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  uint16_t port_ = 0;
  std::vector<std::vector<unsigned char>> certificates_;
};
