// Cost of logging statements on the logging thread.
#include "core/Log.h"
#include "core/MessageLoggedSignal.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <string>

namespace plenkor {
namespace {

// A rejected statement costs the threshold test alone, whatever its operands
// would cost: the time must not grow with the argument (operand size).
void BM_RejectedStatement(benchmark::State& state) {
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::int64_t evaluated = 0;
  for (auto _ : state) {
    ENGINE_LOG(debug) << (++evaluated, std::string(size, 'x'));
  }
  if (evaluated != 0) state.SkipWithError("operands of a rejected record were evaluated");
}
BENCHMARK(BM_RejectedStatement)->Arg(0)->Arg(64)->Arg(4096);

// An accepted record: opened, formatted into its line and emitted, here to a
// signal with no slot (before the host's listener is connected) or to one slot
// that only counts.
void BM_AcceptedStatement(benchmark::State& state) {
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  std::int64_t received = 0;
  boost::signals2::scoped_connection connection;
  if (state.range(0) != 0) {
    connection = Log::instance().messageLogged.connect(
        [&received](std::int64_t, PlayerLogLevel, const std::string&, const std::string&) {
          ++received;
        });
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    ENGINE_LOG(info) << "Accepted record " << ++n << " with a value " << 0.25;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["slots"] = static_cast<double>(state.range(0));
  benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_AcceptedStatement)->Arg(0)->Arg(1);

// An FFmpeg message above FFmpeg's threshold returns before any formatting.
void BM_SuppressedFFmpegMessage(benchmark::State& state) {
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  for (auto _ : state) {
    av_log(nullptr, AV_LOG_DEBUG, "%s frame %d of %d\n", "decoder", 10, 20);
  }
}
BENCHMARK(BM_SuppressedFFmpegMessage);

}  // namespace
}  // namespace plenkor
