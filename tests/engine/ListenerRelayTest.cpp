// The engine's relay of Broker events to the host's listeners: which event
// becomes which call, on which thread, and what a throwing listener does.
// Events are published here as their publishers publish them.
#include "engine/EngineTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"

#include "audio/AudioPipelineEvents.h"
#include "core/Error.h"
#include "core/EventNames.h"
#include "core/MonotonicClock.h"
#include "core/TrackKey.h"
#include "core/TrackURI.h"
#include "decode/AudioDriverEvents.h"
#include "engine/MetricsAggregatorEvents.h"
#include "streaming/FragmentBufferSizeChangedEvent.h"
#include "streaming/PlayQueueEvents.h"
#include "tracks/TrackEvents.h"

#include <plenkor/StreamingStatusResponse.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

// Each recorded call ends with the thread it ran on, so these suffixes let one string comparison
// check both the call and its thread. The leading space is part of the match.
constexpr char kCallback[] = " on kApplicationCallbackThread";
constexpr char kMain[] = " on kMainThread";

// Every key shares the same file path, so tracks in these tests differ by sequence id alone. That
// id is the number the expected calls show: keyOf(9) turns up as trackPlaybackFailed(9,...).
TrackKey keyOf(int32_t sequenceId) {
  return TrackKey(TrackURI::fromSequenceEntry(SequenceEntry(sequenceId, "file:///music/a.flac")));
}

SteadyTime now() { return MonotonicClock::Clock::now(); }

// The render side's report that the track being heard has changed. Tracks are given by sequence
// id, and 0 on either side means no track. The remaining position arguments are held at 0 because
// no expectation here depends on them.
void publishTrackChanged(int32_t previous, int32_t next, const AudioAttributes& attributes = {}) {
  FrameQueueTrackChangedEvent::publish(now(), previous, 0, 0, next, 0, 0, attributes);
}

// The decode side's report, which runs ahead of what is heard. A current id of 0 becomes an empty
// TrackKey, not a key with id 0, while the previous track is passed as the bare number. The
// playing flag decides whether the end of the last track is told at once or held until a pause.
void publishCurrentTrackChanged(int32_t current, int32_t previous, bool playing) {
  AudioPipelineCurrentTrackChangedEvent::publish(current == 0 ? TrackKey() : keyOf(current), "",
                                                 now(), 0, previous, playing,
                                                 QualitySetting::kAdaptive);
}

void publishPause() {
  AudioPipelinePauseEvent::publish(0, 0, true, AudioPipeline::kUserPaused, 0, now(),
                                   std::shared_ptr<Track>());
}

// Each test starts with an initialised player, publishes events, calls settle() and then reads the
// recording listeners. Handlers run on other threads, so reading a log or querying the player
// before settle() would race with them.
class ListenerRelayTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    initPlayer();
  }

  // Waits until both handler pools have run what was published before.
  void settle() {
    // The main pool is drained first so that anything its handlers hand to the callback pool is
    // already queued when the second drain starts. In the reverse order such work could still be
    // pending on return.
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
    ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  }

  // The playback calls so far, without the progress reports the pipeline
  // may make.
  std::vector<std::string> playbackCalls() const {
    std::vector<std::string> calls;
    // With a start position of 0, rfind can only match at the beginning, which makes this a prefix
    // test. Progress reports depend on timing and would make exact list comparisons unstable.
    for (const std::string& call : mPlaybackListener->log.calls()) {
      if (call.rfind("playbackProgressed", 0) != 0) calls.push_back(call);
    }
    return calls;
  }
};

TEST_F(ListenerRelayTest, OneEventBecomesOneCallOnItsThread) {
  // Only the sample rate is set, so the expected call reads 96000 followed by zeros for the bit
  // depth and the device's maximum sample rate.
  AudioAttributes midPlayback;
  midPlayback.sampleRate = 96000;
  EqualizerSettings equalizer;
  // The first band keeps its default gain, so the settings are expected as [0 300]. Differing
  // values also show that the band order is kept.
  equalizer.bands.resize(2);
  equalizer.bands[1].gain = 300;
  // Publishing is wrapped in a function so that each event goes out in its own turn of the loop,
  // not while the table is built. Cases that need local data capture a copy of it. Expected error
  // codes are computed with EngineError::fromError, so a change of that mapping does not break the
  // table.
  const struct {
    std::function<void()> publish;
    std::string call;
  } cases[] = {
      {[] { AudioPipelineStallBeginEvent::publish(4, 10, now(), true); },
       std::string("playbackStalled(1,4)") + kCallback},
      {[] { AudioPipelineStallEndEvent::publish(4, 10, "PARTIAL", now()); },
       std::string("playbackStalled(0,4)") + kCallback},
      {[] { AudioPipelineInitialPlayStallEvent::publish(6); },
       std::string("playbackStalled(1,6)") + kCallback},
      {[] { TrackLiveStreamUpdatedEvent::publish(1700000000000); },
       std::string("liveStreamUpdated(1700000000000)") + kCallback},
      {[] { TrackSeekFinishedEvent::publish(42000); }, std::string("seekFinished(42000)") + kMain},
      {[] {
         // This event is published by name, with its argument list built by a lambda that is
         // called on the spot. The list holds a single bare error code.
         Broker::publish(EventNames::kAudioPipelineSeekFailed, [] {
           AnyArgs args;
           args.add(Error::kFileSeekFailed);
           return args;
         }());
       },
       "seekFailed(" + std::to_string(EngineError::fromError(Error::kFileSeekFailed).code) + ")" +
           kMain},
      {[] { AudioVolumeChangedEvent::publish(0.25); },
       std::string("playbackVolumeChanged(0.25)") + kMain},
      {[equalizer] { AudioPipelineEqualizerSettingsChangedEvent::publish(equalizer, true); },
       std::string("equalizerSettingsChanged([0 300],1)") + kMain},
      {[] { AudioPipelineBassGainChangedEvent::publish(FrequencySettings(2000), false); },
       std::string("bassSettingsChanged({2000,-2000,2000},0)") + kMain},
      {[] { AudioPipelineTrebleGainChangedEvent::publish(FrequencySettings(-150), true); },
       std::string("trebleSettingsChanged({-150,-2000,2000},1)") + kMain},
      {[] {
         AudioPipelineTrackPlaybackFailedEvent::publish(keyOf(9), Error(Error::kDecodeFailed));
       },
       "trackPlaybackFailed(9," +
           std::to_string(EngineError::fromError(Error::kDecodeFailed).code) + ")" + kMain},
      {[] {
         AudioPipelineTrackInitFailedEvent::publish(keyOf(8), Error(Error::kFileOpenFailed),
                                                    "error", now());
       },
       "trackInitFailed(8," + std::to_string(EngineError::fromError(Error::kFileOpenFailed).code) +
           ")" + kMain},
      {[midPlayback] { AudioPipelineAudioAttributesChangedMidPlaybackEvent::publish(midPlayback); },
       std::string("audioAttributesChanged(96000,0,0)") + kCallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // All cases share one player and one log, so calls pile up. Counting before and after isolates
    // what this event added.
    const size_t before = playbackCalls().size();
    c.publish();
    settle();
    const auto calls = playbackCalls();
    // Exactly one more call is required, so an event that reaches the host twice fails as well.
    // Being fatal, the check also keeps back() from being used on an empty list.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.call);
  }
}

TEST_F(ListenerRelayTest, MetricsAndConcurrencyEventsReachTheirListeners) {
  MTSAttributes attributes;
  // The duration is in milliseconds but reaches the rebuffering call in seconds: 2500 becomes 2.5.
  // The other calls show only their id.
  attributes.durationMs = 2500;
  StreamingInitiatedEvent::publish(1, attributes);
  TrackStreamedEvent::publish(2, attributes);
  LocalPlaybackFinishedEvent::publish(3, attributes);
  TrackPlayedLocallyEvent::publish(4, attributes);
  PlaybackTerminatedEvent::publish(5, attributes);
  StreamingInitFailedEvent::publish(6, attributes);
  StreamingRequiredRebufferingEvent::publish(7, attributes);
  // With no duration set, the rebuffering call is still made and reports 0.
  attributes.durationMs.reset();
  StreamingRequiredRebufferingEvent::publish(8, attributes);
  settle();
  const std::string on = kCallback;
  // Comparing the whole list also pins the order: the calls must arrive in the order the events
  // were published.
  EXPECT_EQ(
      mMetricsListener->log.calls(),
      (std::vector<std::string>{
          "streamingInitiated(1)" + on, "trackStreamed(2)" + on, "localPlaybackFinished(3)" + on,
          "trackPlayedLocally(4)" + on, "playbackTerminated(5)" + on, "streamingInitFailed(6)" + on,
          "streamingRequiredRebuffering(7,2.5)" + on, "streamingRequiredRebuffering(8,0)" + on}));

  // A plain answer only passes the threshold on; a refusal of the stream
  // tells of the other devices first.
  LogCapture log;
  // Only the number of devices matters here; it becomes the 2 in maximumConcurrencyReached(4,2).
  const std::vector<StreamingStatusResponse> devices(2);
  AudioPipelineStreamingStatusChangedEvent::publish(keyOf(3), {}, 900, Error(Error::kNoError));
  AudioPipelineStreamingStatusChangedEvent::publish(keyOf(4), devices, 600,
                                                    Error(Error::kMaxConcurrencyError));
  settle();
  EXPECT_EQ(mConcurrencyListener->log.calls(),
            (std::vector<std::string>{"inactivityThresholdReceived(900)" + on,
                                      "maximumConcurrencyReached(4,2)" + on,
                                      "inactivityThresholdReceived(600)" + on}));
  // The capture covers both answers, so a count of one shows that the plain answer logs nothing of
  // the kind.
  EXPECT_EQ(log.containing("Max concurrency error returned with updateStreamingStatus call").size(),
            1u);
}

TEST_F(ListenerRelayTest, TrackChangesStartPlaybackOnlyFromNoTrack) {
  AudioAttributes attributes;
  attributes.sampleRate = 44100;
  attributes.bitDepth = 16;
  // A change from no track gives two calls in a fixed order: the start of playback, then the
  // attributes of the new track.
  publishTrackChanged(0, 7, attributes);
  settle();
  // Another track than the one the engine saw rendering: nothing.
  publishTrackChanged(3, 9, attributes);
  settle();
  // From the current track to none: no start, and no attributes: none are
  // known. Asked, the player answers the empty ones.
  publishTrackChanged(7, 0);
  settle();
  const std::string on = kCallback;
  // The list is compared once, after all three changes, so any call caused by the second or third
  // would show up as an extra entry.
  EXPECT_EQ(playbackCalls(), (std::vector<std::string>{"startedPlayback(7)" + on,
                                                       "audioAttributesChanged(44100,16,0)" + on}));
  EXPECT_EQ(mPlayer->getAudioAttributes(), AudioAttributes{});
}

TEST_F(ListenerRelayTest, ANextTrackIsToldWhenItIsHeardNotWhenItIsDecoded) {
  AudioAttributes attributes;
  attributes.sampleRate = 44100;
  attributes.bitDepth = 16;
  publishTrackChanged(0, 7, attributes);
  // The decode side moves on first; the host hears of it only when the
  // render side does.
  publishCurrentTrackChanged(8, 7, true);
  settle();
  const std::string on = kCallback;
  const std::vector<std::string> started = {"startedPlayback(7)" + on,
                                            "audioAttributesChanged(44100,16,0)" + on};
  EXPECT_EQ(playbackCalls(), started);
  // A different sample rate makes the second attributes call distinguishable from the first.
  attributes.sampleRate = 48000;
  publishTrackChanged(7, 8, attributes);
  settle();
  std::vector<std::string> expected = started;
  // The new track comes first and the one left behind second. A change between two tracks is told
  // as a skip, not as another start.
  expected.push_back("skippedToNextTrack(8,7)" + on);
  expected.push_back("audioAttributesChanged(48000,16,0)" + on);
  EXPECT_EQ(playbackCalls(), expected);
}

TEST_F(ListenerRelayTest, DeviceCapabilityOfTheLastAttributesIsKeptAcrossTrackChanges) {
  AudioAttributes midPlayback;
  midPlayback.deviceCapability.maxSampleRate = 192000;
  midPlayback.deviceCapability.maxBitDepth = 24;
  // This puts a device capability into the player's last known attributes before any track is
  // current.
  AudioPipelineAudioAttributesChangedMidPlaybackEvent::publish(midPlayback);
  settle();
  EXPECT_EQ(mPlayer->getDeviceCapability().maxSampleRate, 192000u);

  // The frame queue's event carries no capability of its own.
  AudioAttributes next;
  // The expected call mixes two sources: 48000 comes from this event, while 192000 is carried over
  // from the earlier mid-playback attributes. The bit depth stays 0 because neither set it.
  next.sampleRate = 48000;
  publishTrackChanged(0, 5, next);
  settle();
  EXPECT_EQ(playbackCalls().back(),
            std::string("audioAttributesChanged(48000,0,192000)") + kCallback);
  EXPECT_EQ(mPlayer->getAudioAttributes().sampleRate, 48000);
  // The maximum bit depth does not appear in the recorded call, so it has to be asked of the
  // player.
  EXPECT_EQ(mPlayer->getDeviceCapability().maxBitDepth, 24);
}

TEST_F(ListenerRelayTest, EndOfTheLastTrackWhilePlayingIsToldWithTheNextPause) {
  const std::string on = kCallback;
  publishCurrentTrackChanged(6, 5, true);
  publishCurrentTrackChanged(0, 6, true);
  settle();
  // The decode side's change to 6 is not what is heard: nothing yet.
  EXPECT_TRUE(playbackCalls().empty());
  // Two pauses show that the held end is told once: the first is followed by finishedPlayback(6),
  // the second stands alone.
  publishPause();
  publishPause();
  settle();
  EXPECT_EQ(playbackCalls(),
            (std::vector<std::string>{"playbackPaused(1)" + on, "finishedPlayback(6)" + on,
                                      "playbackPaused(1)" + on}));
}

TEST_F(ListenerRelayTest, EndOfTheLastTrackWhileStoppedIsToldAtOnce) {
  const std::string on = kCallback;
  // With playing false there is no pause to wait for, so the end of track 5 is told straight away.
  publishCurrentTrackChanged(0, 5, false);
  // No previous track: nothing to tell.
  publishCurrentTrackChanged(4, 0, false);
  settle();
  // A resume with no pause before it: nothing was paused, nothing to tell.
  AudioPipelineResumeEvent::publish(0, 0, true, AudioPipeline::kUserRequested);
  settle();
  EXPECT_EQ(playbackCalls(), (std::vector<std::string>{"finishedPlayback(5)" + on}));
  // After a pause, the resume is told.
  publishPause();
  AudioPipelineResumeEvent::publish(0, 0, true, AudioPipeline::kUserRequested);
  settle();
  EXPECT_EQ(playbackCalls(),
            (std::vector<std::string>{"finishedPlayback(5)" + on, "playbackPaused(1)" + on,
                                      "playbackPaused(0)" + on}));
}

TEST_F(ListenerRelayTest, BufferChangesOfATrackThatIsNotCurrentAreNotTold) {
  // No track is current in this test, so 12345 cannot match one.
  FragmentBufferSizeChangedEvent::publish(12345, 8000);
  settle();
  EXPECT_TRUE(playbackCalls().empty());
}

TEST_F(ListenerRelayTest, PlayQueueSwitchesAreMirroredForTheQueries) {
  PlayQueueOfflineModeChangedEvent::publish(true);
  PlayQueueStreamOnWifiOnlyChangedEvent::publish(true);
  // The switches are mirrored by handlers on the pools, so the queries are only meaningful after
  // this wait.
  settle();
  EXPECT_TRUE(mPlayer->isOfflineMode());
  EXPECT_TRUE(mPlayer->isStreamOnWifiOnly());
  // Switching back shows that the mirror follows both directions and does not merely latch on.
  PlayQueueOfflineModeChangedEvent::publish(false);
  settle();
  EXPECT_FALSE(mPlayer->isOfflineMode());
  EXPECT_TRUE(playbackCalls().empty());
}

TEST_F(ListenerRelayTest, ThrowingListenerIsLoggedOnceAndTheNextEventIsHandled) {
  mPlaybackListener->throwFrom = {"seekFinished"};
  // Each turn covers one kind of throw, standard or not, together with the log text expected for
  // it.
  for (const test::ListenerThrow& t : test::listenerThrows("PlaybackListener::seekFinished")) {
    SCOPED_TRACE(t.line);
    mPlaybackListener->throwNonStandard = t.nonStandard;
    LogCapture log;
    // Two throwing events must give two log lines, one each. The volume event is handled on the
    // same thread after them, so its arrival shows that the throws did not stop later handling.
    TrackSeekFinishedEvent::publish(1000);
    TrackSeekFinishedEvent::publish(2000);
    AudioVolumeChangedEvent::publish(0.5);
    settle();
    const auto lines = log.containing("PlaybackListener::seekFinished");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      // The leading bracket and space require the expected text to follow directly after a closing
      // bracket in the message.
      EXPECT_NE(line.message.find("] " + t.line), std::string::npos) << line.message;
    }
    // The pool's own handler never saw it: playback was not stopped.
    EXPECT_TRUE(log.containing("Exception on thread").empty());
    EXPECT_EQ(playbackCalls().back(), std::string("playbackVolumeChanged(0.5)") + kMain);
  }
}

TEST_F(ListenerRelayTest, HandlersStateTheirThreadsTruly) {
  // The capture must exist before the first event, or an early failed thread check would be
  // missed. The events below cover handlers on both threads.
  LogCapture log;
  publishTrackChanged(0, 3);
  publishCurrentTrackChanged(0, 3, false);
  TrackSeekFinishedEvent::publish(5);
  AudioVolumeChangedEvent::publish(0.5);
  AudioSessionInterruptedEvent::publish(true);
  settle();
  EXPECT_TRUE(log.containing("Thread check failed").empty());
}

TEST_F(ListenerRelayTest, AudioSessionInterruptionCallsNoListenerItself) {
  AudioSessionInterruptedEvent::publish(true);
  AudioSessionInterruptedEvent::publish(false);
  settle();
  // Neither the number nor the order of calls is fixed, and an empty log passes too; only calls of
  // another kind fail.
  for (const std::string& call : playbackCalls()) {
    // Only what the pipeline itself publishes for its stop and start.
    EXPECT_TRUE(call.rfind("playbackPaused", 0) == 0 || call.rfind("playbackStalled", 0) == 0)
        << call;
  }
}

}  // namespace
}  // namespace plenkor
