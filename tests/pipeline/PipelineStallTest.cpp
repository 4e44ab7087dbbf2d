// Stalls of the render side: when they begin and end, what they carry, the
// network-stall timer, and a change of the device's output format.
#include "pipeline/PipelineFixture.h"

#include "audio/AudioDriverImpl.h"
#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "core/EventNames.h"
#include "metrics/Metrics.h"
#include "platform/audio/ManualAudioDeviceClock.h"
#include "platform/audio/VirtualAudioControl.h"
#include "platform/audio/VirtualAudioSystem.h"
#include "streaming/PacketReader.h"
#include "tracks/PacketTrackDecoder.h"
#include "tracks/TrackEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace plenkor {
namespace test {
namespace {

// What the samples of a WAV file of the device hold: the stretch from its first to its
// last sound, and the tone's pitch over it, from its zero crossings.
struct Heard {
  double seconds = 0;
  double hertz = 0;
};

Heard heardIn(const std::vector<float>& samples, double sampleRate) {
  Heard heard;
  size_t first = samples.size();
  size_t last = 0;
  // Left channel of the stereo pairs.
  for (size_t index = 0; index + 1 < samples.size(); index += 2) {
    if (samples[index] == 0.0f && samples[index + 1] == 0.0f) continue;
    first = std::min(first, index / 2);
    last = index / 2;
  }
  if (first > last) return heard;
  heard.seconds = static_cast<double>(last - first + 1) / sampleRate;
  size_t crossings = 0;
  for (size_t frame = first + 1; frame <= last; ++frame) {
    if ((samples[2 * frame - 2] < 0) != (samples[2 * frame] < 0)) ++crossings;
  }
  heard.hertz = static_cast<double>(crossings) / 2.0 / heard.seconds;
  return heard;
}

class PipelineStallTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    tone = mMedia.makeTone("tone.flac", 44100, 3.0);
    ASSERT_FALSE(tone.empty());
    uri = track(tone);
  }

  // Prebuffers the tone, keeps its track, plays it and waits for its frames.
  Track::Ptr playTone() {
    onMain([&] { mPipeline->prebuffer({uri}, now()); });
    Track::Ptr built = queuedTrack(0);
    onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
    EXPECT_TRUE(waitForQueued(0.5));
    return built;
  }

  // The tone playing, its first frames heard and the frame queue full.
  void playToAFullQueue() {
    makeManualPipeline();
    playTone();
    ASSERT_GT(renderCycle(), 0u);
    ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStallEnd, 1));
    ASSERT_TRUE(eventually([&] { return mPipeline->getFrameQueue()->writableCount(false) == 0; }));
  }

  // The reader's stalled signal, as when it waits for a fragment.
  void readerWaits(const Track::Ptr& track, bool waiting) {
    onMain([&] {
      auto side = std::dynamic_pointer_cast<PacketTrackDecoder>(track->getPacketDecoder());
      side->getPacketReader()->mStallSignal(waiting);
    });
  }

  // Holds the main pool while the render side empties the queue and runs
  // `cycles` starved cycles.
  void starve(int cycles) {
    Gate gate;
    Dispatcher::post(Dispatcher::kMainThread, gate.holdTask());
    ASSERT_TRUE(gate.waitEntered());
    while (renderCycle() > 0) {
    }
    for (int i = 1; i < cycles; ++i) EXPECT_EQ(renderCycle(), 0u);
    gate.open();
  }

  // Waits for a delayed task on the main pool, so that anything due earlier
  // has run.
  static void waitOnMain(int milliseconds) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    Dispatcher::postDelayed(
        Dispatcher::kMainThread, [done] { done->set_value(); },
        boost::posix_time::milliseconds(milliseconds));
    ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  }

  // The device has run dry (a stall) when the current track fails: what the
  // filter still holds of the audio decoded before the failure (its
  // part-filled last frame) is heard before the failure is told, exactly as
  // decoded; with nothing held, the failure is told at once, as no dry cycle
  // will come to tell it.
  void failDuringAStall(const std::vector<std::string>& encoding, bool filterHoldsAudio) {
    // At the device's rate: no resampler, so the drained tail is exact.
    tone = mMedia.makeTone("device-rate.flac", 48000, 3.0, encoding);
    ASSERT_FALSE(tone.empty());
    uri = track(tone);
    playToAFullQueue();
    if (HasFatalFailure()) return;

    // The failure arrives once the device has run dry, with no production
    // in between.
    Gate gate;
    Dispatcher::post(Dispatcher::kMainThread, gate.holdTask());
    ASSERT_TRUE(gate.waitEntered());
    TrackPlaybackFailedEvent::publish(TrackKey(uri), Error(Error::kFragmentRequestFailed));
    while (renderCycle() > 0) {
    }
    EXPECT_EQ(renderCycle(), 0u);
    gate.open();
    settle();

    const uint64_t beforeFailure = mRendered;
    if (filterHoldsAudio) {
      EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 0u)
          << "told with the filter's audio unheard";
      ASSERT_TRUE(renderUntil(
          [&] { return mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed) > 0; }));
      EXPECT_GT(mRendered, beforeFailure);
    } else {
      EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 1u)
          << "nothing was left to hear, yet the failure waits";
    }
    EXPECT_EQ(renderCycle(), 0u) << "audio read after the failure";
    settle();
    EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 1u);
    const std::vector<float> decoded = decodeFiltered(uri);
    ASSERT_LE(mCaptured.size(), decoded.size());
    EXPECT_TRUE(std::equal(mCaptured.begin(), mCaptured.end(), decoded.begin()))
        << "not heard as decoded";
  }

  struct Case {
    uint32_t queueFrames;  // 0: the default queue
    int trackCount;
    double trackSeconds;
    // The change comes once this track (0-based) has been heard this far.
    int changeDuring;
    int32_t changeAtMs;
  };

  // The device's format changes while a queue plays: every track is heard
  // whole, in the new format from the change on, and playback runs on to
  // the queue's end.
  void playThroughAFormatChange(const Case& row) {
    if (row.queueFrames != 0) {
      mSettings.load(
          "{\"zarnel\": {\"frameQueue\": {\"maxSize\": " + std::to_string(row.queueFrames) + "}}}");
    }
    std::vector<std::string> paths;
    double sourceSeconds = 0;
    for (int index = 0; index < row.trackCount; ++index) {
      paths.push_back(
          mMedia.makeTone("part" + std::to_string(index) + ".flac", 44100, row.trackSeconds));
      ASSERT_FALSE(paths.back().empty());
      sourceSeconds += static_cast<double>(ffprobeSampleCount(paths.back())) / 44100.0;
    }
    const std::vector<TrackURI> uris = tracks(paths);
    auto clock = std::make_shared<ManualAudioDeviceClock>();
    makeDevicePipeline(clock);
    // The device plays one period each time the clock moves on.
    const auto playUntil = [&](const std::function<bool()>& done) {
      for (int period = 0; period < 2000 && !done(); ++period) {
        const uint64_t released = devices().releasedFrames();
        clock->advanceMillis(10);
        devices().waitForReleasedFrames(released + 1, std::chrono::milliseconds(200));
      }
      return done();
    };
    FrameQueue& queue = *mPipeline->getFrameQueue();
    onMain([&] { mPipeline->startPipeline(uris, now()); });
    ASSERT_TRUE(
        mEvents.waitForCount(EventNames::kAudioPipelineAudioAttributesChangedMidPlayback, 1));
    // What the render side plays now, not an event that may come late.
    const int32_t changeTrack = uris[static_cast<size_t>(row.changeDuring)].getSequenceId();
    ASSERT_TRUE(playUntil([&] {
      return queue.getCurrentTrackId() == changeTrack &&
             queue.getCurrentPosition() >= row.changeAtMs;
    }));
    if (row.queueFrames != 0) {
      ASSERT_TRUE(eventually([&] { return !mPipeline->snapshot().getCurrentTrackUri().isValid(); }))
          << "the whole track was to be queued";
    }
    EXPECT_EQ(mPipeline->snapshot().getDeviceCapability().maxSampleRate, 48000u);

    DeviceMixFormat format = VirtualAudioSystem::defaultMixFormat();
    format.samplesPerSec = 96000;
    devices().setMixFormat(format);
    devices().setDefaultDevice("virtual-1");
    ASSERT_TRUE(
        mEvents.waitForCount(EventNames::kAudioPipelineAudioAttributesChangedMidPlayback, 2));
    const auto changes = mEvents.named(EventNames::kAudioPipelineAudioAttributesChangedMidPlayback);
    const auto [attributes] =
        AudioPipelineAudioAttributesChangedMidPlaybackEvent::read(changes[1].values);
    EXPECT_EQ(attributes.deviceCapability.maxSampleRate, 96000u);

    // Played to the queue's end: the render side leaves the last track.
    ASSERT_TRUE(playUntil([&] { return queue.getCurrentTrackId() == 0; }));
    settle();
    const std::vector<std::string> files = devices().wavFiles();
    ASSERT_EQ(files.size(), 2u);
    const Heard before = heardIn(wavSamplesOf(files[0]), 48000);
    const Heard after = heardIn(wavSamplesOf(files[1]), 96000);
    // Nothing left out, nothing twice: the two files hold the whole queue
    // (within the resampler's few samples at each join).
    EXPECT_NEAR(before.seconds + after.seconds, sourceSeconds, 0.005)
        << before.seconds << " s before the change, " << after.seconds << " s after";
    // The tone at its own pitch on the new device: frames made for 48 kHz
    // would sound an octave up there.
    EXPECT_NEAR(after.hertz, 440.0, 5.0);
    EXPECT_GT(after.seconds, 0.5);
    EXPECT_EQ(mPipeline->snapshot().getDeviceCapability().maxSampleRate, 96000u);
    EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 0u);
  }

  std::string tone;
  TrackURI uri = TrackURI::empty();
};

TEST_F(PipelineStallTest, AStarvedReaderGivesOneNetworkStallThenItsEnd) {
  auto reporter = std::make_shared<RecordingReporter>();
  Metrics::setReporter(reporter);
  makeManualPipeline();
  const Track::Ptr played = playTone();
  ASSERT_TRUE(played);
  // The first cycle that delivers ends the initial stall.
  ASSERT_GT(renderCycle(), 0u);
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStallEnd, 1));

  readerWaits(played, true);
  starve(4);
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStallBegin, 1));
  const auto [id, position, at, network] = AudioPipelineStallBeginEvent::read(
      mEvents.named(EventNames::kAudioPipelineStallBegin)[0].values);
  EXPECT_EQ(id, uri.getSequenceId());
  EXPECT_GT(position, 0);
  EXPECT_TRUE(network);
  settle();
  const auto reported = reporter->reported();
  ASSERT_EQ(std::count_if(reported.begin(), reported.end(),
                          [](const std::string& json) {
                            return json.find("PlenkorDriverStall") != std::string::npos;
                          }),
            1);
  const auto stall = std::find_if(reported.begin(), reported.end(), [](const std::string& json) {
    return json.find("PlenkorDriverStall") != std::string::npos;
  });
  EXPECT_NE(stall->find("NETWORK"), std::string::npos) << *stall;
  EXPECT_NE(stall->find("file"), std::string::npos) << *stall;

  readerWaits(played, false);
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelineStallEnd) >= 2; }));
  const auto ends = mEvents.named(EventNames::kAudioPipelineStallEnd);
  const auto [endId, duration, bufferState, endAt] =
      AudioPipelineStallEndEvent::read(ends[1].values);
  EXPECT_EQ(endId, uri.getSequenceId());
  EXPECT_EQ(duration, 3000);
  EXPECT_EQ(bufferState, "PARTIAL");
  EXPECT_GE(endAt, at);
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineStallBegin), 1u);
}

// A failure of the current track while the queue still holds its audio: that
// audio is heard first, then the failure is told, once however often it is
// reported, and the queue running dry is no stall.
TEST_F(PipelineStallTest, AMidTrackFailureIsToldOnceAfterTheQueuedAudioIsHeard) {
  playToAFullQueue();
  if (HasFatalFailure()) return;
  const Error failure(Error::kFragmentRequestFailed);
  for (int report = 0; report < 2; ++report) {
    onMain([&] { TrackPlaybackFailedEvent::publish(TrackKey(uri), failure); });
  }
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 0u)
      << "told while its received audio was still queued";

  // The queue was full when the failure came: what the decoder and filter
  // still held goes in as room opens, which may be after a dry cycle, so the
  // device plays on until the failure is told rather than to its first dry
  // cycle.
  const uint64_t before = mRendered;
  ASSERT_TRUE(renderUntil(
      [&] { return mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed) > 0; }));
  EXPECT_GT(mRendered, before + 4800) << "the queued audio was not played out";
  const auto told = AudioPipelineTrackPlaybackFailedEvent::read(
      mEvents.named(EventNames::kAudioPipelineTrackPlaybackFailed).front().values);
  EXPECT_EQ(std::get<0>(told).getSequenceId(), uri.getSequenceId());
  EXPECT_EQ(std::get<1>(told).getCode(), Error::kFragmentRequestFailed);

  // Nothing was produced behind the failure, and a later report of it is
  // not told again.
  EXPECT_EQ(renderCycle(), 0u);
  onMain([&] { TrackPlaybackFailedEvent::publish(TrackKey(uri), failure); });
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 1u);
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineStallBegin), 0u);
}

TEST_F(PipelineStallTest, AFailureDuringAStallIsToldAfterTheFiltersPartFilledFrameIsHeard) {
  failDuringAStall({}, true);
}

// Blocks of 1114 samples fill the filter's 48 kHz frames exactly: it holds
// nothing between packets.
TEST_F(PipelineStallTest, AFailureDuringAStallWithNothingHeldIsToldAtOnce) {
  failDuringAStall({"-frame_size", "1114"}, false);
}

// A seek flushes the frames a held failure waits for: it is told at once
// instead of waiting for a stall that never comes.
TEST_F(PipelineStallTest, ASeekTellsAHeldFailureAtOnce) {
  playToAFullQueue();
  if (HasFatalFailure()) return;
  onMain([&] { TrackPlaybackFailedEvent::publish(TrackKey(uri), Error(Error::kDecodeFailed)); });
  settle();
  ASSERT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 0u);
  onMain([&] { mPipeline->seek(uri, 2000, now()); });
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineTrackPlaybackFailed, 1));
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 1u);
}

// Paused and resumed on a full queue, the device holds frames and takes
// none (a sound server's stream that never starts again): the host hears a
// stall, once however long it lasts, and its end when frames flow.
TEST_F(PipelineStallTest, ADeviceThatTakesNothingAfterAResumeIsAStallUntilItPlays) {
  playToAFullQueue();
  if (HasFatalFailure()) return;
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  for (int cycle = 0; cycle < 3; ++cycle) {
    mPipeline->onDriverStateChanged(true, false);
    mPipeline->onDeviceStuck();
  }
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStallBegin, 1));
  const auto [id, position, at, network] = AudioPipelineStallBeginEvent::read(
      mEvents.named(EventNames::kAudioPipelineStallBegin)[0].values);
  EXPECT_EQ(id, uri.getSequenceId());
  EXPECT_FALSE(network);
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelineStallEnd) >= 2; }));
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineStallBegin), 1u);
}

TEST_F(PipelineStallTest, AQueueEmptiedByASeekIsNoStall) {
  makeManualPipeline();
  playTone();
  ASSERT_GT(renderCycle(), 0u);
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStallEnd, 1));
  // The queue is full, so the seek decodes nothing until the render side
  // has dropped the old frames; meanwhile it runs dry.
  ASSERT_TRUE(eventually([&] { return mPipeline->getFrameQueue()->writableCount(false) == 0; }));
  onMain([&] { mPipeline->seek(uri, 2000, now()); });
  starve(3);
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kFrameQueueSeekFinished) > 0; }));
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineStallBegin), 0u);
}

TEST_F(PipelineStallTest, TheStallTimerRunsOnlyWhileAStallLasts) {
  // Long enough to be drained three times over.
  const std::string longTone = mMedia.makeTone("long.flac", 44100, 10.0);
  ASSERT_FALSE(longTone.empty());
  uri = track(longTone);
  makeManualPipeline();
  onMain([&] { mPipeline->setNetworkStallTimeout(500); });
  onMain([&] { mPipeline->prebuffer({uri}, now()); });
  queuedTrack(0);
  // Armed at the start, disarmed as soon as audio flows: the frames are
  // queued by the time play returns, and the first cycle delivers them.
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  ASSERT_GT(renderCycle(), 0u);
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStallEnd, 1));
  waitOnMain(1000);
  EXPECT_EQ(mEvents.count(EventNames::kNetworkStallMonitorNetworkStallTimeout), 0u);

  // A stall that lasts the whole time-out is reported.
  starve(2);
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kNetworkStallMonitorNetworkStallTimeout, 1));

  // Stopping during a stall disarms it too.
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelineStallEnd) >= 2; }));
  starve(2);
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStallBegin, 2));
  waitOnMain(1000);
  EXPECT_EQ(mEvents.count(EventNames::kNetworkStallMonitorNetworkStallTimeout), 1u);
}

TEST_F(PipelineStallTest, ADeviceFormatChangeRebuildsTheTrackAndRequeues) {
  playThroughAFormatChange({0, 1, 3.0, 0, 200});
}

// No current track is left to rebuild: the last track is decoded to its end
// and only its queued frames are still to be heard.
TEST_F(PipelineStallTest, AFormatChangeAfterTheLastTrackIsDecodedRemakesItsTail) {
  playThroughAFormatChange({400, 1, 3.0, 0, 200});
}

// Production has gone on to the second track while the first one's tail
// is still queued.
TEST_F(PipelineStallTest, AFormatChangeRemakesTheTailOfTheTrackBeforeTheCurrentOne) {
  playThroughAFormatChange({0, 2, 1.5, 0, 1100});
}

}  // namespace
}  // namespace test
}  // namespace plenkor
