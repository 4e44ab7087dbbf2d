// The frame queue between a real producer thread (the main pool) and a real
// consumer thread (standing in for the render thread).
#include "audio/FrameQueue.h"
#include "audio/FrameQueueEvents.h"

#include "core/Broker.h"
#include "core/Connection.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

// Frames whose samples name themselves: channel 0 holds the frame's index,
// channel 1 the sample's index within the frame (signed 32-bit stereo).
void fillIndexed(Frame& frame, int32_t index, int32_t samples, int32_t trackId, int32_t position) {
  AVFrame* source = av_frame_alloc();
  source->format = AV_SAMPLE_FMT_S32;
  source->nb_samples = samples;
  source->sample_rate = 48000;
  av_channel_layout_default(&source->ch_layout, 2);
  av_frame_get_buffer(source, 0);
  auto* data = reinterpret_cast<int32_t*>(source->data[0]);
  for (int32_t s = 0; s < samples; ++s) {
    data[2 * s] = index;
    data[2 * s + 1] = s;
  }
  source->pts = 0;
  frame.assignFromAVFrame(trackId, position, 3600000, AudioAttributes(), *source);
  av_frame_free(&source);
}

class FrameQueueStressTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kApplicationCallbackThread);
    Broker::initialize();
  }
  void TearDown() override {
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  // Takes a played frame back or makes a new one, as the pipeline does.
  static FrameQueue::FramePtr frameToFill(FrameQueue& queue) {
    FrameQueue::FramePtr frame;
    if (!queue.takeFreeFrame(frame)) frame = std::make_shared<Frame>();
    return frame;
  }

  static void pushWhenRoom(FrameQueue& queue, const FrameQueue::FramePtr& frame,
                           const std::atomic<bool>& abort) {
    while (!queue.push(frame)) {
      if (abort) return;
      std::this_thread::yield();
    }
  }
};

TEST_F(FrameQueueStressTest, EverySampleArrivesOnceAndInOrder) {
  constexpr int kFrames = 6000;
  std::mt19937 random(1234);
  std::uniform_int_distribution<int32_t> sizes(1, 2048);
  std::vector<int32_t> sampleCounts(kFrames);
  for (int32_t& count : sampleCounts) count = sizes(random);

  FrameQueue queue(44, 22, 12);
  std::atomic<int> trackChanges{0};
  std::atomic<bool> progressInOrder{true};
  int64_t lastProgress = -1;
  queue.trackChanged.connect([&](FrameQueue::TimePoint, int32_t, int32_t, int64_t, int32_t, int32_t,
                                 int32_t, const AudioAttributes&) { ++trackChanges; });
  queue.progress.connect([&](int32_t, int64_t position) {
    if (position <= lastProgress) progressInOrder = false;
    lastProgress = position;
  });
  queue.setProgressInterval(50);

  std::atomic<bool> abort{false};
  test::JoiningThread consumer(
      [&] {
        std::mt19937 readSizes(99);
        std::uniform_int_distribution<uint32_t> request(1, 3000);
        std::vector<int32_t> buffer(2 * 3000);
        int32_t expectedFrame = 0;
        int32_t expectedSample = 0;
        while (expectedFrame < kFrames && !abort) {
          bool flag = false;
          auto* device = reinterpret_cast<uint8_t*>(buffer.data());
          const uint32_t written = queue.read(request(readSizes), &flag, &device, 2);
          for (uint32_t i = 0; i < written; ++i) {
            if (buffer[2 * i] != expectedFrame || buffer[2 * i + 1] != expectedSample) {
              ADD_FAILURE() << "sample " << i << " is (" << buffer[2 * i] << ", "
                            << buffer[2 * i + 1] << "), expected (" << expectedFrame << ", "
                            << expectedSample << ")";
              abort = true;
              return;
            }
            if (++expectedSample == sampleCounts[expectedFrame]) {
              ++expectedFrame;
              expectedSample = 0;
            }
          }
          if (written == 0) std::this_thread::yield();
        }
      },
      [&] { abort = true; });

  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
    for (int32_t index = 0; index < kFrames && !abort; ++index) {
      auto frame = frameToFill(queue);
      fillIndexed(*frame, index, sampleCounts[index], 1, index * 21);
      pushWhenRoom(queue, frame, abort);
    }
  }));
  consumer.join();
  EXPECT_EQ(trackChanges, 1);
  EXPECT_TRUE(progressInOrder);
  EXPECT_EQ(queue.getCurrentPosition(), (kFrames - 1) * 21);
}

TEST_F(FrameQueueStressTest, NothingFromBeforeASeekPlaysAfterIt) {
  constexpr int kSegments = 60;
  constexpr int kFramesPerSegment = 80;
  constexpr int kSamples = 256;
  // Segment k starts at k * 100 s; each frame advances 21 ms.
  auto segmentStart = [](int segment) { return segment * 100000; };

  FrameQueue queue(44, 22, 12);
  std::mutex seeksMutex;
  std::map<int64_t, int32_t> targetByRequestTime;
  std::vector<FrameQueueSeekFinishedEvent::Values> finished;
  auto connection = Broker::subscribe(
      FrameQueueSeekFinishedEvent::kName,
      [&](const AnyArgs& args) {
        std::lock_guard<std::mutex> lock(seeksMutex);
        finished.push_back(FrameQueueSeekFinishedEvent::read(args));
      },
      Dispatcher::kApplicationCallbackThread);

  std::atomic<bool> producerDone{false};
  std::atomic<bool> abort{false};
  // The newest segment whose seek has been requested.
  std::atomic<int32_t> seekRequested{0};
  test::JoiningThread consumer(
      [&] {
        std::vector<int32_t> buffer(2 * 1024);
        int32_t newestSegment = -1;
        std::vector<int32_t> nextSample(kSegments * kFramesPerSegment, 0);
        int idleReads = 0;
        while (!abort) {
          bool flag = false;
          auto* device = reinterpret_cast<uint8_t*>(buffer.data());
          // A read that begins after a seek was requested plays nothing from before it.
          const int32_t requestedBefore = seekRequested.load(std::memory_order_acquire);
          const uint32_t written = queue.read(480, &flag, &device, 2);
          for (uint32_t i = 0; i < written; ++i) {
            const int32_t frame = buffer[2 * i];
            const int32_t sample = buffer[2 * i + 1];
            const int32_t segment = frame / kFramesPerSegment;
            if (frame < 0 || frame >= kSegments * kFramesPerSegment || sample < 0 ||
                sample >= kSamples) {
              ADD_FAILURE() << "corrupt sample (" << frame << ", " << sample << ")";
              abort = true;
              return;
            }
            if (segment < newestSegment || segment < requestedBefore) {
              ADD_FAILURE() << "segment " << segment << " played after segment " << newestSegment
                            << " (seek to segment " << requestedBefore << " requested)";
              abort = true;
              return;
            }
            newestSegment = segment;
            // A flush may restart the front frame; otherwise samples follow each other.
            if (sample != nextSample[frame] && sample != 0) {
              ADD_FAILURE() << "frame " << frame << " jumped to sample " << sample;
              abort = true;
              return;
            }
            nextSample[frame] = sample + 1;
          }
          if (written == 0) {
            if (producerDone && ++idleReads > 1000) break;
            std::this_thread::yield();
          } else {
            idleReads = 0;
          }
        }
        // The last segment has no seek after it: it plays to its end.
        EXPECT_EQ(newestSegment, kSegments - 1);
        EXPECT_EQ(nextSample[kSegments * kFramesPerSegment - 1], kSamples);
      },
      [&] { abort = true; });

  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
    for (int segment = 0; segment < kSegments && !abort; ++segment) {
      if (segment > 0) {
        const auto requested = MonotonicClock::Clock::now();
        {
          std::lock_guard<std::mutex> lock(seeksMutex);
          targetByRequestTime[requested.time_since_epoch().count()] = segmentStart(segment);
        }
        queue.seekTo(segmentStart(segment), requested);
        seekRequested.store(segment, std::memory_order_release);
      }
      for (int i = 0; i < kFramesPerSegment && !abort; ++i) {
        auto frame = frameToFill(queue);
        fillIndexed(*frame, segment * kFramesPerSegment + i, kSamples, 1 + segment % 3,
                    segmentStart(segment) + 21 * i);
        pushWhenRoom(queue, frame, abort);
      }
    }
    producerDone = true;
  }));
  consumer.join();
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  std::lock_guard<std::mutex> lock(seeksMutex);
  EXPECT_FALSE(finished.empty());
  for (const auto& event : finished) {
    const auto target = targetByRequestTime.find(std::get<0>(event).time_since_epoch().count());
    ASSERT_NE(target, targetByRequestTime.end());
    // Confirmed by a frame of the sought stretch (once enough frames were
    // queued, so possibly after its first frames).
    EXPECT_GE(std::get<3>(event), target->second);
    EXPECT_LT(std::get<3>(event), target->second + kFramesPerSegment * 21);
  }
}

// clear(0) ends the current track on the main thread while the render side
// reads: whatever the interleaving, the reports form one chain (each starts
// where the last ended) and no track is reported current again once it was
// left, which a read that consumed an old frame after the clear would do.
TEST_F(FrameQueueStressTest, ClearsDuringReadsReportNoStrayTrackChange) {
  constexpr int kClears = 3000;
  FrameQueue queue(44, 22, 12);
  struct Change {
    int32_t from;
    int32_t to;
  };
  std::mutex changesMutex;
  std::vector<Change> changes;
  queue.trackChanged.connect([&](FrameQueue::TimePoint, int32_t from, int32_t, int64_t, int32_t,
                                 int32_t to, int32_t, const AudioAttributes&) {
    std::lock_guard<std::mutex> lock(changesMutex);
    changes.push_back({from, to});
  });

  std::atomic<bool> done{false};
  test::JoiningThread consumer(
      [&] {
        std::vector<int32_t> buffer(2 * 64);
        while (!done) {
          bool flag = false;
          auto* device = reinterpret_cast<uint8_t*>(buffer.data());
          if (queue.read(16, &flag, &device, 2) == 0) std::this_thread::yield();
        }
      },
      [&] { done = true; });

  std::mt19937 random(99);
  std::uniform_int_distribution<int> pause(0, 200);
  const std::atomic<bool> never{false};
  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
    for (int32_t track = 1; track <= kClears; ++track) {
      for (int i = 0; i < 6; ++i) {
        auto frame = frameToFill(queue);
        fillIndexed(*frame, i, 64, track, 21 * i);
        pushWhenRoom(queue, frame, never);
      }
      // A pause of its own length between the pushes and the clear, spun
      // rather than yielded: on a loaded machine each yield may give up a
      // whole time slice, and 3000 clears of up to 200 yields then take
      // minutes where the interleavings they are after take microseconds.
      for (volatile int spin = pause(random) * 100; spin > 0; spin = spin - 1) {
      }
      queue.clear(0);
    }
  }));
  done = true;
  consumer.join();

  std::lock_guard<std::mutex> lock(changesMutex);
  ASSERT_FALSE(changes.empty());
  int32_t current = 0;
  std::vector<int> timesCurrent(kClears + 1, 0);
  for (const Change& change : changes) {
    ASSERT_EQ(change.from, current) << "a report that does not follow the last one";
    current = change.to;
    if (current != 0 && ++timesCurrent[current] > 1) {
      ADD_FAILURE() << "track " << current << " reported current again after it was left";
    }
  }
  EXPECT_EQ(current, 0);
}

}  // namespace
}  // namespace plenkor
