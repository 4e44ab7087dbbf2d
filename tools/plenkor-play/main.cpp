// plenkor-play: plays tracks through the Plenkor engine's public interface,
// printing what the engine's listeners hear.
#include "CommandLine.h"
#include "DemoHost.h"
#include "InterruptWatch.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::atomic<bool> gInterrupted{false};
// The first signal that stopped the run; 0 for none.
std::atomic<int> gSignal{0};

void onSignal(int number) {
  int none = 0;
  gSignal.compare_exchange_strong(none, number);
  gInterrupted.store(true);
  plenkor::play::InterruptWatch::signalled();
}

// Ctrl-C, kill, a closed terminal and a reader of the output that went away
// (`plenkor-play ... | head -3`) end the run the same way: the engine shuts
// down and the temporary folder goes.
void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(number, &action, nullptr);
}

// A run a signal stopped exits as the shell reports a process killed by it
// (128 + its number: 130, 143, 129, 141), so that a script tells it from a run
// that played to its end.
int exitStatus(int status) {
  const int number = gSignal.load();
  return number != 0 ? 128 + number : status;
}

// A long-running player host frees large decoder and store blocks on every
// track. glibc raises its mmap threshold each time such a mapped block is
// freed, so the next ones come from the thread heaps instead, and those heaps
// keep what the freed blocks leave behind: the process grows over a long
// queue. A threshold set once stays where it is, and blocks of that size are
// mapped and given back whole.
void fixMmapThreshold() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  fixMmapThreshold();
  using plenkor::play::CommandLine;
  using plenkor::play::DemoHost;
  using plenkor::play::InterruptWatch;

  std::string error;
  const std::optional<CommandLine> commandLine =
      CommandLine::parse(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!commandLine) {
    if (!error.empty()) std::fprintf(stderr, "plenkor-play: %s\n", error.c_str());
    std::fputs(CommandLine::usage(), error.empty() ? stdout : stderr);
    return error.empty() ? DemoHost::kSucceeded : DemoHost::kUsage;
  }
  if (commandLine->version()) {
    std::printf("%s\n", DemoHost::versionLine().c_str());
    return DemoHost::kSucceeded;
  }
  catchInterrupts();
  try {
    DemoHost host(*commandLine);
    const InterruptWatch watch([&host] { host.interrupted(); });
    return exitStatus(host.run(gInterrupted));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plenkor-play: %s\n", e.what());
    return exitStatus(DemoHost::kFailed);
  }
}
