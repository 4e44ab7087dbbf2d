// A process that plays one local file through the pipeline to the
// free-running simulated device and exits, so that its whole CPU cost
// (start-up, loading the engine, the play, the shut-down) can be measured
// the way the ffmpeg program's is.
//
// usage: fast_render_host FILE [on|off]
//   on: the equaliser, bass and treble of the benchmark's "filters on" runs.
// Exits 0 when the file played to its end, 1 when it did not, 2 on bad usage.
#include "PipelineBenchSupport.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 ||
      (argc == 3 && std::strcmp(argv[2], "on") != 0 && std::strcmp(argv[2], "off") != 0)) {
    std::fprintf(stderr, "usage: fast_render_host FILE [on|off]\n");
    return 2;
  }
  const bool filtersOn = argc == 3 && std::strcmp(argv[2], "on") == 0;
  plenkor::bench::PipelineBench bench(true);
  const plenkor::bench::PipelineBench::Run run =
      bench.play(std::filesystem::absolute(argv[1]).string(), filtersOn, std::chrono::seconds(600));
  return run.played ? 0 : 1;
}
