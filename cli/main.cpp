// pylo-cli: the command-line client of the Pylo Service's API (cli/Cli.h).

#include <signal.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace {

std::atomic<bool> interrupted{false};

void OnInterrupt(int) { interrupted = true; }

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C ends a stream as an answer: the blocking read returns (no
  // SA_RESTART) and the client ends with status 0.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return PyloCli::Run(args, std::cout, std::cerr, interrupted);
}
