/*
 * Plays both ends of a FrameQueue: frames go in through push or pushFrames, a Device pulls sample
 * bytes out through read, and the bytes it gathers are compared with interleavedBytes of the
 * frames that should be heard. A SignalLog hooks up to the queue's signals before the traffic it
 * has to see, and its results are checked as soon as the queue's call returns. Seek and resume
 * confirmations travel through the Broker instead, so those tests use a fixture that owns a
 * main-thread pool and drains it before looking. Counts passed to read are samples per channel,
 * while the queue's own sizes count whole frames.
 */
#include "audio/AudioTestFrames.h"
#include "audio/FrameQueue.h"
#include "audio/FrameQueueEvents.h"

#include "core/Broker.h"
#include "core/Connection.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

namespace plenkor {
namespace {

using test::interleavedBytes;
using test::makeFrame;
using test::TestFrameShape;

// Filled by position from the trackChanged arguments, so the member order must match the push_back
// in SignalLog; two swapped int32_t members would still compile.
struct TrackChange {
  int32_t oldId;
  int32_t oldPosition;
  int64_t oldHighest;
  int32_t oldDuration;
  int32_t newId;
  int32_t newPosition;
};

// Records every signal of a queue.
class SignalLog {
 public:
  // The callbacks capture this, so the log has to stay alive and in place while the queue can
  // still emit.
  explicit SignalLog(FrameQueue& queue) {
    queue.framesNeeded.connect([this] { ++framesNeeded; });
    // The time point and the audio attributes are left unnamed because no test here looks at them.
    queue.trackChanged.connect([this](FrameQueue::TimePoint, int32_t oldId, int32_t oldPosition,
                                      int64_t oldHighest, int32_t oldDuration, int32_t newId,
                                      int32_t newPosition, const AudioAttributes&) {
      std::lock_guard<std::mutex> lock(mutex);
      trackChanges.push_back({oldId, oldPosition, oldHighest, oldDuration, newId, newPosition});
    });
    queue.progress.connect([this](int32_t id, int64_t position) {
      std::lock_guard<std::mutex> lock(mutex);
      progress.emplace_back(id, position);
    });
  }

  // Atomic, so it can be counted without the mutex that guards the two vectors.
  std::atomic<int> framesNeeded{0};
  std::mutex mutex;
  std::vector<TrackChange> trackChanges;
  std::vector<std::pair<int32_t, int64_t>> progress;
};

// Stands in for the device buffer: reads with the given channel count.
class Device {
 public:
  // The defaults describe 16-bit stereo, 2 * 2 = 4 bytes per sample frame; a test with another
  // sample type has to pass its own width.
  explicit Device(FrameQueue& queue, int channels = 2, size_t bytesPerSample = 2)
      : mQueue(queue), mChannels(channels), mBytesPerFrame(channels * bytesPerSample) {}

  // With a sample rate, the device tells its format as a driver does.
  uint32_t read(uint32_t frames, uint32_t sampleRate = 0, int32_t sampleFormat = -1) {
    // Refilled before each read, so bytes the queue counts as written but never touched hold 0xEE,
    // not leftovers of the last read.
    mBuffer.assign(frames * mBytesPerFrame, 0xEE);
    uint8_t* data = mBuffer.data();
    // The queue gets the address of a single data pointer, since all channels share one
    // interleaved buffer.
    const uint32_t written = mQueue.read(frames, &flag, &data, mChannels, sampleRate, sampleFormat);
    // Keeps just what the queue says it wrote: 100 of 480 stereo 16-bit samples leave 400 bytes,
    // so padding never reaches played.
    mBuffer.resize(written * mBytesPerFrame);
    played.insert(played.end(), mBuffer.begin(), mBuffer.end());
    return written;
  }

  // Written by the queue through the pointer given to read; it starts false so that a later true
  // can only come from the queue.
  bool flag = false;
  // Grows over successive reads until a test clears it, so expected bytes must cover all reads
  // since then.
  std::vector<uint8_t> played;

 private:
  FrameQueue& mQueue;
  int mChannels;
  size_t mBytesPerFrame;
  std::vector<uint8_t> mBuffer;
};

TEST(FrameQueue, CapacityAndTransitionReserve) {
  FrameQueue queue(44, 22, 12);
  // The constructor takes the ordinary capacity, the notify size and the reserve: 44 without the
  // reserve, 44 + 12 = 56 with it.
  EXPECT_EQ(queue.writableCount(false), 44u);
  EXPECT_EQ(queue.writableCount(true), 56u);
  EXPECT_DOUBLE_EQ(queue.getFillRatio(), 0.0);
  auto frame = makeFrame({});
  // One frame is pushed again and again: the queue counts entries, not distinct frames.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.push(frame));
  // With 50 queued the ordinary room is 44 - 50, which must come out as 0 and not wrap, while the
  // reserve still has 56 - 50 = 6. The fill ratio is also taken over 56.
  EXPECT_EQ(queue.writableCount(false), 0u);
  EXPECT_EQ(queue.writableCount(true), 6u);
  EXPECT_DOUBLE_EQ(queue.getFillRatio(), 50.0 / 56.0);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue.push(frame));
  // The 57th frame is refused, because push itself may use the reserve but nothing beyond it.
  EXPECT_FALSE(queue.push(frame));
  EXPECT_EQ(queue.writableCount(true), 0u);
}

TEST(FrameQueue, PushFramesTakesWhatFitsInOrder) {
  FrameQueue queue(4, 2, 1);
  std::vector<FrameQueue::FramePtr> frames;
  for (int i = 0; i < 7; ++i)
    frames.push_back(makeFrame({1, i * 21, 60000, 16, 2, AV_SAMPLE_FMT_S16, 48000, uint8_t(i)}));
  // False means that not all frames fitted, not that none was taken: 4 + 1 = 5 of the 7 go in.
  EXPECT_FALSE(queue.pushFrames(frames));
  EXPECT_EQ(frames.size(), 7u);  // the caller keeps the rest
  Device device(queue);
  // Five frames of 16 samples make 80, so a read of 1000 comes back short once the queue runs dry.
  EXPECT_EQ(device.read(1000), 5u * 16);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 5; ++i) {
    auto bytes = interleavedBytes(*frames[i]);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(device.played, expected);
}

TEST(FrameQueue, ReadsSpanFramesAndKeepTheirOffset) {
  FrameQueue queue(44, 22, 12);
  auto first = makeFrame({1, 0, 60000, 1024, 2, AV_SAMPLE_FMT_S16, 48000, 10});
  auto second = makeFrame({1, 21, 60000, 1024, 2, AV_SAMPLE_FMT_S16, 48000, 90});
  queue.push(first);
  queue.push(second);
  Device device(queue);
  EXPECT_EQ(device.read(480), 480u);
  EXPECT_EQ(device.read(480), 480u);
  // The third read takes the last 64 samples of the first frame and 416 of the second.
  EXPECT_EQ(device.read(480), 480u);
  auto expected = interleavedBytes(*first);
  auto more = interleavedBytes(*second);
  // Three reads of 480 make 1440 samples, which is 1024 of the first frame and 416 of the second,
  // at 4 bytes each.
  expected.insert(expected.end(), more.begin(), more.begin() + 416 * 4);
  EXPECT_EQ(device.played, expected);
  EXPECT_EQ(queue.getCurrentPosition(), 0);  // the second frame is not consumed yet
  // The remainder of the second frame is 1024 - 416 = 608; using it up is what moves the position
  // to 21.
  EXPECT_EQ(device.read(1000), 608u);
  EXPECT_EQ(queue.getCurrentPosition(), 21);
}

TEST(FrameQueue, CopiesEverySampleTypeAndInterleavesPlanarFrames) {
  struct Case {
    AVSampleFormat format;
    size_t bytesPerFrame;  // stereo
  };
  for (const Case& c :
       {Case{AV_SAMPLE_FMT_S16, 4}, Case{AV_SAMPLE_FMT_FLT, 8}, Case{AV_SAMPLE_FMT_S32, 8},
        Case{AV_SAMPLE_FMT_U8, 2}, Case{AV_SAMPLE_FMT_DBL, 16}, Case{AV_SAMPLE_FMT_FLTP, 8},
        Case{AV_SAMPLE_FMT_S16P, 4}}) {
    SCOPED_TRACE(av_get_sample_fmt_name(c.format));
    FrameQueue queue(4, 2, 1);
    auto frame = makeFrame({1, 0, 60000, 300, 2, c.format, 48000, 3});
    queue.push(frame);
    // The frames are stereo, so half of bytesPerFrame is the width of one sample.
    Device device(queue, 2, c.bytesPerFrame / 2);
    // Splitting 300 samples into 200 and 100 makes the second read start inside the frame, where a
    // wrong sample width or plane offset would show in the bytes.
    EXPECT_EQ(device.read(200), 200u);
    EXPECT_EQ(device.read(200), 100u);
    EXPECT_EQ(device.played.size(), 300 * c.bytesPerFrame);
    EXPECT_EQ(device.played, interleavedBytes(*frame));
  }
}

TEST(FrameQueue, ReadsAboveSixteenBitFrameCountsDoNotWrap) {
  FrameQueue queue(44, 22, 12);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 30; ++i) {
    auto frame = makeFrame({1, i * 85, 60000, 4096, 2, AV_SAMPLE_FMT_S16, 48000, uint8_t(i * 5)});
    auto bytes = interleavedBytes(*frame);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    queue.push(frame);
  }
  Device device(queue);
  // 30 * 4096 = 122880 samples are queued. A count cut to 16 bits would turn 100000 into 34464;
  // the full count leaves 22880 for the second read.
  EXPECT_EQ(device.read(100000), 100000u);
  EXPECT_EQ(device.read(100000), 30u * 4096 - 100000);
  EXPECT_EQ(device.played, expected);
}

TEST(FrameQueue, SkipsFramesOfAnotherChannelCount) {
  LogCapture log;
  FrameQueue queue(4, 2, 1);
  queue.push(makeFrame({1, 0, 60000, 100, 6, AV_SAMPLE_FMT_S16, 48000, 1}));
  auto stereo = makeFrame({1, 2, 60000, 100, 2, AV_SAMPLE_FMT_S16, 48000, 2});
  queue.push(stereo);
  Device device(queue);
  // This read names no device format, so the six-channel frame is dropped and the read goes on to
  // the stereo one. The 100 skipped samples are not part of the returned count.
  EXPECT_EQ(device.read(480), 100u);
  EXPECT_EQ(device.played, interleavedBytes(*stereo));
  EXPECT_EQ(
      log.containing("skip the frame with mismatch channel count. Channel count in the frame: 6 "
                     "Channel count in the current output format:2")
          .size(),
      1u);
}

// After a device format change: frames made for the old format are neither
// played on the new device nor dropped; they wait to be made again.
TEST(FrameQueue, AFrameMadeForAnotherDeviceFormatWaitsInTheQueue) {
  struct Case {
    const char* name;
    int channels;
    AVSampleFormat format;
    int sampleRate;
  };
  for (const Case& c : {Case{"another rate", 2, AV_SAMPLE_FMT_S16, 44100},
                        Case{"another sample type", 2, AV_SAMPLE_FMT_FLT, 48000},
                        Case{"another channel count", 6, AV_SAMPLE_FMT_S16, 48000}}) {
    SCOPED_TRACE(c.name);
    FrameQueue queue(4, 2, 1);
    auto old = makeFrame({1, 0, 60000, 100, c.channels, c.format, c.sampleRate, 1});
    queue.push(old);
    Device device(queue);
    // Here the device states its rate and sample type, and that changes the outcome: even the
    // six-channel frame, which a read without a format skips, stays queued and nothing is written.
    EXPECT_EQ(device.read(480, 48000, AV_SAMPLE_FMT_S16), 0u);
    EXPECT_TRUE(queue.hasFramesToPlay());
    uint32_t played = 0;
    const std::vector<FrameQueue::FramePtr> back = queue.takeBackUnplayed(&played);
    ASSERT_EQ(back.size(), 1u);
    // Compares the pointers: the very frame that was pushed comes back, not a copy.
    EXPECT_EQ(back[0], old);
  }
}

// Taking back what is still to be heard: the frames in order, how far into
// the first one playback is, and an empty queue with all its room at once,
// whose position and track stay where playback is.
TEST(FrameQueue, TakesBackWhatIsStillToBeHeard) {
  FrameQueue queue(4, 2, 1);
  SignalLog signals(queue);
  std::vector<FrameQueue::FramePtr> pushed;
  for (int i = 0; i < 3; ++i) {
    pushed.push_back(
        makeFrame({1, i * 2, 60000, 100, 2, AV_SAMPLE_FMT_S16, 48000, uint8_t(i + 1)}));
    ASSERT_TRUE(queue.push(pushed.back()));
  }
  pushed.push_back(test::makeEndMarker());
  ASSERT_TRUE(queue.push(pushed.back()));
  Device device(queue);
  // 150 samples use up the first frame and half of the second, so the take-back starts at the
  // second with 50 samples already played.
  EXPECT_EQ(device.read(150), 150u);
  uint32_t played = 0;
  const std::vector<FrameQueue::FramePtr> back = queue.takeBackUnplayed(&played);
  EXPECT_EQ(played, 50u);
  // The end marker comes back in its place at the end, so the caller can queue the whole run
  // again.
  EXPECT_EQ(back, std::vector<FrameQueue::FramePtr>(pushed.begin() + 1, pushed.end()));
  EXPECT_FALSE(queue.hasFramesToPlay());
  EXPECT_EQ(queue.writableCount(true), 5u);
  EXPECT_EQ(queue.getCurrentTrackId(), 1);
  // Still the position of the first frame, the last one played to its end; the half-played frame
  // at 2 does not count.
  EXPECT_EQ(queue.getCurrentPosition(), 0);
  // What is queued next plays, nothing of what was taken back.
  auto next = makeFrame({1, 2, 60000, 100, 2, AV_SAMPLE_FMT_S16, 48000, 9});
  ASSERT_TRUE(queue.push(next));
  // played already holds the 150 samples from before, so the new bytes are cut out from here on.
  const size_t before = device.played.size();
  // All 100 samples come out, which shows that the 50-sample offset into the frame taken back is
  // not applied to the next one.
  EXPECT_EQ(device.read(480), 100u);
  EXPECT_EQ(std::vector<uint8_t>(device.played.begin() + static_cast<std::ptrdiff_t>(before),
                                 device.played.end()),
            interleavedBytes(*next));
  // The one change is the start of track 1. The end marker taken back was never reached, so it
  // ended nothing.
  EXPECT_EQ(signals.trackChanges.size(), 1u);
  // Nothing more is owed after a flush: a take-back then returns nothing.
  queue.flushTo(0);
  EXPECT_TRUE(queue.takeBackUnplayed(&played).empty());
}

TEST(FrameQueue, EndMarkerEndsTheTrackAndTheRead) {
  FrameQueue queue(8, 4, 2);
  SignalLog signals(queue);
  queue.push(makeFrame({7, 1000, 5000, 100, 2, AV_SAMPLE_FMT_S16, 48000, 1}));
  queue.push(test::makeEndMarker());
  queue.push(makeFrame({8, 0, 5000, 100, 2, AV_SAMPLE_FMT_S16, 48000, 1}));
  Device device(queue);
  // The read stops at the marker with 100 of 480 samples, although track 8 has 100 more queued
  // right behind it.
  EXPECT_EQ(device.read(480), 100u);
  ASSERT_EQ(signals.trackChanges.size(), 2u);
  EXPECT_EQ(signals.trackChanges[0].newId, 7);
  EXPECT_EQ(signals.trackChanges[1].oldId, 7);
  EXPECT_EQ(signals.trackChanges[1].oldPosition, 1000);
  EXPECT_EQ(signals.trackChanges[1].oldDuration, 5000);
  // The marker leads to id 0 first; track 8 becomes current with the next read, not in the same
  // one.
  EXPECT_EQ(signals.trackChanges[1].newId, 0);
  EXPECT_EQ(queue.getCurrentTrackId(), 0);
  EXPECT_EQ(device.read(480), 100u);
  EXPECT_EQ(queue.getCurrentTrackId(), 8);
}

TEST(FrameQueue, FramesNeededOnceAsTheQueueDrainsPastTheNotifySize) {
  FrameQueue queue(44, 22, 12);
  SignalLog signals(queue);
  for (int i = 0; i < 30; ++i)
    queue.push(makeFrame({1, i * 2, 60000, 100, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  Device device(queue);
  device.read(800);  // 30 -> 22 frames
  // 22 frames left equals the notify size, and that does not signal yet; the count has to fall
  // below it.
  EXPECT_EQ(signals.framesNeeded, 0);
  device.read(100);  // 22 -> 21
  EXPECT_EQ(signals.framesNeeded, 1);
  device.read(100);  // 21 -> 20
  // The signal belongs to the crossing from 22 to 21, so a further drain below the notify size
  // does not repeat it.
  EXPECT_EQ(signals.framesNeeded, 1);
}

TEST(FrameQueue, PlayedFramesComeBackForReuse) {
  // Free frames are taken on the main pool; the test's thread plays it.
  const test::PoolRole mainThread(Dispatcher::kMainThread);
  FrameQueue queue(2, 1, 1);
  FrameQueue::FramePtr frame;
  // Nothing has been played yet, so there is no frame to hand out.
  EXPECT_FALSE(queue.takeFreeFrame(frame));
  auto pushed = makeFrame({1, 0, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0});
  queue.push(pushed);
  Device device(queue);
  device.read(10);
  ASSERT_TRUE(queue.takeFreeFrame(frame));
  EXPECT_EQ(frame, pushed);
  // A played frame is handed out once; a second taker must not get the same one.
  EXPECT_FALSE(queue.takeFreeFrame(frame));
}

TEST(FrameQueue, ProgressFollowsTheInterval) {
  FrameQueue queue(64, 32, 0);
  SignalLog signals(queue);
  queue.setProgressInterval(1000);
  for (int i = 0; i < 60; ++i)
    queue.push(makeFrame({1, i * 23, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  Device device(queue);
  device.read(600);
  // Positions 0 .. 1357 ms: one report past each second after the track began.
  ASSERT_EQ(signals.progress.size(), 1u);
  // Positions step by 23, so 43 * 23 = 989 is still short of the interval and 44 * 23 = 1012 is
  // the first past it. The last position, 59 * 23 = 1357, is too early for a second report.
  EXPECT_EQ(signals.progress[0], std::make_pair(1, int64_t{1012}));
}

TEST(FrameQueue, ProgressIntervalZeroReportsEveryAdvanceThenDisconnects) {
  FrameQueue queue(8, 4, 0);
  SignalLog signals(queue);
  queue.setProgressInterval(1000);
  // Going to 0 drops the listeners connected so far, including the one in signals; a listener that
  // wants each advance must connect afterwards.
  queue.setProgressInterval(0);
  EXPECT_EQ(queue.getProgressInterval(), 0);
  int reports = 0;
  queue.progress.connect([&reports](int32_t, int64_t) { ++reports; });
  for (int position : {0, 23, 23, 46}) {
    queue.push(makeFrame({1, position, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  }
  Device device(queue);
  device.read(40);
  // The opening position 0 is not reported either, since it starts the track rather than advancing
  // it.
  EXPECT_EQ(reports, 2);                  // 23 and 46; the repeated 23 did not advance
  EXPECT_TRUE(signals.progress.empty());  // connected before the interval went to 0

  // Setting 0 again still disconnects, so the counting listener stays at 2 even though the next
  // frame jumps from 46 to 5000, well past the new interval.
  queue.setProgressInterval(0);
  queue.setProgressInterval(1000);
  queue.push(makeFrame({1, 5000, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  device.read(10);
  EXPECT_EQ(reports, 2);
}

TEST(FrameQueue, StallOnNetworkFlagIsHandedToTheDriver) {
  FrameQueue queue(4, 2, 1);
  Device device(queue);
  // The flag is written even when the queue is empty and the read yields no samples.
  device.read(10);
  EXPECT_TRUE(device.flag);  // true until the pipeline says otherwise
  queue.setStallOnNetwork(false);
  device.read(10);
  EXPECT_FALSE(device.flag);
}

// Lets tests see Broker events: the callbacks run on the main-thread pool and store what they read
// under mMutex, and the accessors drain that pool first.
class FrameQueueEventsTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    // The pool comes before the subscriptions, which name it as the place where their callbacks
    // run.
    createPool(Dispatcher::kMainThread);
    Broker::initialize();
    mSeekConnection = Broker::subscribe(
        FrameQueueSeekFinishedEvent::kName,
        [this](const AnyArgs& args) {
          std::lock_guard<std::mutex> lock(mMutex);
          mSeeks.push_back(FrameQueueSeekFinishedEvent::read(args));
        },
        Dispatcher::kMainThread);
    mResumeConnection = Broker::subscribe(
        FrameQueuePlaybackResumedEvent::kName,
        [this](const AnyArgs& args) {
          std::lock_guard<std::mutex> lock(mMutex);
          mResumes.push_back(FrameQueuePlaybackResumedEvent::read(args));
        },
        Dispatcher::kMainThread);
  }

  void TearDown() override {
    // The subscriptions go first, while the Broker and the pools still exist, because their
    // callbacks point into this fixture.
    mSeekConnection.reset();
    mResumeConnection.reset();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  std::vector<FrameQueueSeekFinishedEvent::Values> seeks() {
    // Drained before the lock is taken, since the callbacks being waited for need the same mutex.
    test::drain(Dispatcher::kMainThread);
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy and keeps the list, so calling it twice gives the same events again.
    return mSeeks;
  }
  std::vector<FrameQueuePlaybackResumedEvent::Values> resumes() {
    test::drain(Dispatcher::kMainThread);
    std::lock_guard<std::mutex> lock(mMutex);
    return mResumes;
  }

 private:
  std::shared_ptr<Connection> mSeekConnection;
  std::shared_ptr<Connection> mResumeConnection;
  std::mutex mMutex;
  // In order: the time of the request, the time of the confirmation, the track id and the position
  // in milliseconds.
  std::vector<FrameQueueSeekFinishedEvent::Values> mSeeks;
  std::vector<FrameQueuePlaybackResumedEvent::Values> mResumes;
};

TEST_F(FrameQueueEventsTest, SeekDropsTheOldStretchAndConfirmsAtTheTarget) {
  FrameQueue queue(44, 22, 12);
  Device device(queue);
  queue.push(makeFrame({3, 11979, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  device.read(10);
  // The old stretch in packet-sized steps: each frame jumps 104 ms, as FLAC
  // frames at 44.1 kHz do, and one is near the target itself.
  for (int position = 12083; position <= 12600; position += 104) {
    queue.push(makeFrame({3, position, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  }
  // Queued before the seek yet only 10 ms past its target: were old frames told apart by position,
  // this one could be taken for new audio.
  queue.push(makeFrame({3, 30010, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  const auto requested = MonotonicClock::Clock::now();
  queue.seekTo(30000, requested);
  EXPECT_TRUE(queue.isSeekPending());
  // The target is reported at once, before a frame from there has been queued or played.
  EXPECT_EQ(queue.getCurrentPosition(), 30000);
  auto target = makeFrame({3, 30000, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 42});
  queue.push(target);
  // A second frame is needed because a seek is not confirmed with just one frame queued.
  queue.push(makeFrame({3, 30021, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 43}));

  device.played.clear();
  EXPECT_EQ(device.read(10), 10u);
  EXPECT_EQ(device.played, interleavedBytes(*target));
  EXPECT_FALSE(queue.isSeekPending());
  EXPECT_EQ(queue.getCurrentPosition(), 30000);
  auto events = seeks();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<0>(events[0]), requested);
  EXPECT_GE(std::get<1>(events[0]), requested);
  EXPECT_EQ(std::get<2>(events[0]), 3);
  EXPECT_EQ(std::get<3>(events[0]), 30000);
}

TEST_F(FrameQueueEventsTest, SeekWaitsForMoreThanTheThresholdOfQueuedFrames) {
  FrameQueue queue(44, 22, 12);
  Device device(queue);
  queue.seekTo(5000, MonotonicClock::Clock::now());
  queue.push(makeFrame({3, 5000, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  device.read(10);  // one frame queued: not enough to call the seek done
  EXPECT_TRUE(queue.isSeekPending());
  queue.push(makeFrame({3, 5021, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  queue.push(makeFrame({3, 5042, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  device.read(10);
  EXPECT_FALSE(queue.isSeekPending());
  ASSERT_EQ(seeks().size(), 1u);
  // The confirmation names the frame played when the seek was called done, 5021, not the 5000 that
  // was asked for.
  EXPECT_EQ(std::get<3>(seeks()[0]), 5021);
}

TEST_F(FrameQueueEventsTest, AFlushDropsWhatWasQueuedBeforeItWhateverItsPosition) {
  // Positions tell nothing: a frame queued before the flush goes whether it
  // continues, jumps or sits at the flush target; one queued after it stays
  // even when it continues what played before.
  for (int gap : {21, 99, 100, 104, 2000}) {
    SCOPED_TRACE(gap);
    FrameQueue queue(8, 4, 2);
    Device device(queue);
    queue.push(makeFrame({1, 1000, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
    // Leaves a frame half consumed, so the flush has to drop its last 5 samples as well as the
    // frame queued behind it.
    device.read(5);  // half of it played
    queue.push(makeFrame({1, 1000 + gap, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
    queue.flushTo(1000 + gap);
    EXPECT_EQ(device.read(10), 0u);
    // For a gap of 2000 the flush target is 3000, so this frame lies before the target and must
    // still play.
    auto kept = makeFrame({1, 1021, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 9});
    queue.push(kept);
    device.played.clear();
    EXPECT_EQ(device.read(20), 10u);
    EXPECT_EQ(device.played, interleavedBytes(*kept));
  }
}

TEST_F(FrameQueueEventsTest, ClearEndsTheTrackAtOnceAndKeepsTheNextTrack) {
  FrameQueue queue(44, 22, 12);
  SignalLog signals(queue);
  Device device(queue);
  queue.push(makeFrame({4, 5000, 9000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  device.read(10);
  // Queues 14 frames, from 5021 to 5294, none of which may be heard or reported after the clear.
  for (int position = 5021; position < 5300; position += 21) {
    queue.push(makeFrame({4, position, 9000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  }
  queue.clear(0);
  auto next = makeFrame({5, 0, 7000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 77});
  queue.push(next);
  {
    std::lock_guard<std::mutex> lock(signals.mutex);
    // The change from 4 to 0 is emitted by clear itself, without a read; pushing the next track
    // adds none, as it becomes current when it is read.
    ASSERT_EQ(signals.trackChanges.size(), 2u);
    EXPECT_EQ(signals.trackChanges[1].oldId, 4);
    // The old position is that of the last frame played, not of the frames dropped.
    EXPECT_EQ(signals.trackChanges[1].oldPosition, 5000);
    EXPECT_EQ(signals.trackChanges[1].oldDuration, 9000);
    EXPECT_EQ(signals.trackChanges[1].newId, 0);
  }
  EXPECT_EQ(queue.getCurrentTrackId(), 0);
  EXPECT_EQ(queue.getCurrentPosition(), 0);
  device.played.clear();
  EXPECT_EQ(device.read(100), 10u);
  EXPECT_EQ(device.played, interleavedBytes(*next));
  EXPECT_EQ(queue.getCurrentTrackId(), 5);
}

TEST_F(FrameQueueEventsTest, ResumeIsPublishedWithTheFirstFramePlayed) {
  FrameQueue queue(8, 4, 2);
  Device device(queue);
  queue.setResumePending();
  // An empty read must not use up the pending resume, or the event would come before there is
  // sound.
  device.read(10);  // nothing queued: nothing played, still pending
  queue.push(makeFrame({9, 100, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  queue.push(makeFrame({9, 121, 60000, 10, 2, AV_SAMPLE_FMT_S16, 48000, 0}));
  device.read(20);
  auto events = resumes();
  // The read covers two frames, but the resume is published once and then no longer pending.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<1>(events[0]), 9);
}

}  // namespace
}  // namespace plenkor
