// plenkor-play: plays tracks through the Plenkor engine's public interface,
// printing what the engine's listeners hear.
#include "CommandLine.h"
#include "DemoHost.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

namespace {

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted.store(true); }

void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using plenkor::play::CommandLine;
  using plenkor::play::DemoHost;

  std::string error;
  const std::optional<CommandLine> commandLine =
      CommandLine::parse(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!commandLine) {
    if (!error.empty()) std::fprintf(stderr, "plenkor-play: %s\n", error.c_str());
    std::fputs(CommandLine::usage(), error.empty() ? stdout : stderr);
    return error.empty() ? DemoHost::kSucceeded : DemoHost::kUsage;
  }
  catchInterrupts();
  try {
    DemoHost host(*commandLine);
    return host.run(gInterrupted);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plenkor-play: %s\n", e.what());
    return DemoHost::kFailed;
  }
}
