// Cost of FrameQueue::read as the render thread calls it: 480-frame reads
// from 1024-sample frames, with the queue refilled from its free ring.
#include "audio/FrameQueue.h"
#include "decode/Frame.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <vector>

namespace plenkor {
namespace {

// Measures reads against a queue that is topped up off the clock. One lambda fills the queue
// before the loop and again whenever a read leaves more than 30 writable places, passing each
// frame through the fill helper before pushing it. That helper builds a temporary FFmpeg frame,
// and its format, sample count and channel layout must be set before the buffer is requested,
// because they determine its size.
void fill(Frame& frame, int32_t position, int channels) {
  AVFrame* source = av_frame_alloc();
  source->format = AV_SAMPLE_FMT_FLT;
  source->nb_samples = 1024;
  source->sample_rate = 48000;
  av_channel_layout_default(&source->ch_layout, channels);
  av_frame_get_buffer(source, 0);
  source->pts = 0;
  frame.assignFromAVFrame(1, position, 3600000, AudioAttributes(), *source);
  av_frame_free(&source);
}

void BM_Read(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const auto frames = static_cast<uint32_t>(state.range(1));
  FrameQueue queue(44, 22, 12);
  queue.setProgressInterval(1000);
  int notified = 0;
  queue.framesNeeded.connect([&notified] { ++notified; });
  std::vector<uint8_t> device(static_cast<size_t>(frames) * channels * 4);
  int32_t position = 0;
  auto refill = [&] {
    while (queue.writableCount(false) > 0) {
      FrameQueue::FramePtr frame;
      if (!queue.takeFreeFrame(frame)) frame = std::make_shared<Frame>();
      // Each frame starts 21 ms after the previous one, since 1024 samples at 48000 Hz last about
      // 21.3 ms.
      fill(*frame, position += 21, channels);
      queue.push(frame);
    }
  };
  refill();
  int refills = 0;
  for (auto _ : state) {
    bool flag = false;
    // The queue gets the pointer's address, so each read starts again from the front of the device
    // buffer.
    uint8_t* buffer = device.data();
    benchmark::DoNotOptimize(queue.read(frames, &flag, &buffer, channels));
    if (queue.writableCount(false) > 30) {
      state.PauseTiming();
      refill();
      ++refills;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * frames);
  // The main thread is woken once per drain: one notification per refill.
  state.counters["framesNeeded_per_drain"] =
      refills > 0 ? static_cast<double>(notified) / refills : 0.0;
}

BENCHMARK(BM_Read)->Args({2, 480})->Args({2, 4800})->Args({6, 480});

}  // namespace
}  // namespace plenkor
