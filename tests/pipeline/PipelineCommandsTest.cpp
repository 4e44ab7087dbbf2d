// The pipeline's commands over a driver whose render cycles the test runs:
// starting, pausing, seeking, skipping, resetting, volume and tone settings,
// with the events each publishes.
#include "pipeline/PipelineFixture.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "audio/FrameQueueEvents.h"
#include "core/EventNames.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace plenkor {
namespace test {
namespace {

// Each test issues commands through onMain, pulls audio by rendering frames itself, and then
// compares the recorded events and the pipeline's getters with what the command should have done.
// Events reach the recorder later than the call or render that caused them, so a test waits for a
// count before it reads an event by index, and settles before it relies on one being absent. The
// tests share three generated tones and the list built from them, whose sequence ids identify
// tracks throughout; an id of 0 means no track.
class PipelineCommandsTest : public PipelineFixture {
 protected:
  // The base set-up has to run before the pipeline and the tones are made. A fatal failure here
  // keeps the test body from running, so no test starts with a missing file. The first tone lasts
  // 3 seconds to leave room for seeks and pauses; the third has another sample rate, so a list of
  // all three crosses a rate change.
  void SetUp() override {
    PipelineFixture::SetUp();
    makeManualPipeline();
    first = mMedia.makeTone("first.flac", 44100, 3.0);
    second = mMedia.makeTone("second.flac", 44100, 1.0);
    third = mMedia.makeTone("third.flac", 48000, 1.0);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_FALSE(third.empty());
    uris = tracks({first, second, third});
  }

  // Starts the list and waits until the first track's frames are queued.
  void startPlaying(const std::vector<TrackURI>& list) {
    // Returns void because ASSERT_TRUE leaves the function with a plain return. Frames are queued
    // at this point but none has been rendered, so a test that needs a playback position must
    // render first.
    onMain([&] { mPipeline->startPipeline(list, now()); });
    ASSERT_TRUE(waitForQueued(0.5));
  }

  // Keeps the order of publication and any repeats, not the order of the wanted names: play, stop,
  // play comes back as three entries even though only two names were asked for.
  std::vector<std::string> namesOf(std::initializer_list<const char*> wanted) const {
    std::vector<std::string> result;
    for (const Published& event : mEvents.all()) {
      if (std::any_of(wanted.begin(), wanted.end(),
                      [&](const char* n) { return event.name == n; })) {
        result.push_back(event.name);
      }
    }
    return result;
  }

  std::string first, second, third;
  std::vector<TrackURI> uris;
};

TEST_F(PipelineCommandsTest, PrebufferStartsNothingAndPlayThenStartsTheFirstEntry) {
  onMain([&] { mPipeline->prebuffer(uris, now()); });
  settle();
  EXPECT_EQ(mManualDriver->startCount(), 0);
  EXPECT_FALSE(mPipeline->isPlaying());
  // The head of the queue is already reported as current while nothing plays.
  EXPECT_EQ(mPipeline->getCurrentSequenceId(), uris[0].getSequenceId());
  for (const char* name : {EventNames::kAudioPipelinePlay, EventNames::kAudioPipelineResume,
                           EventNames::kAudioPipelineInitialPlayStall}) {
    EXPECT_EQ(mEvents.count(name), 0u) << name;
  }

  // Taken once and kept, so that the time carried by the play event can be compared for equality.
  const auto requested = now();
  onMain([&] { mPipeline->play(requested, AudioPipeline::kUserRequested); });
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineResume, 1));
  // Only the resume event was waited for, so reading the first play event by index relies on play
  // being published no later than resume.
  const auto [playTime, playId] =
      AudioPipelinePlayEvent::read(mEvents.named(EventNames::kAudioPipelinePlay)[0].values);
  EXPECT_EQ(playTime, requested);
  EXPECT_EQ(playId, uris[0].getSequenceId());
  // A local file waits for nothing: no initial stall is announced for it.
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineInitialPlayStall), 0u);
  EXPECT_EQ(mManualDriver->startCount(), 1);
  EXPECT_TRUE(mPipeline->isPlaying());
  // The entry becomes the current track and, once built, is decoded.
  ASSERT_TRUE(waitForQueued(0.5));
  EXPECT_EQ(mPipeline->getCurrentTrackId(), uris[0].getSequenceId());
  // Durations are in milliseconds: the 3.0 second tone reads as 3000.
  EXPECT_EQ(mPipeline->snapshot().getCurrentTrackDuration(), 3000);
  EXPECT_EQ(renderFrames(4800), 4800u);
}

TEST_F(PipelineCommandsTest, PlayWithNothingQueuedOrWhilePlayingOnlyLogs) {
  LogCapture log;
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  EXPECT_EQ(log.containing("Attempted to start the pipeline with nothing in the PlayQueue").size(),
            1u);
  // The capture spans both halves of the test, but each half looks for its own message. The one
  // play event and the one driver start counted below both come from this call, so neither refused
  // play added any.
  startPlaying({uris[0]});
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  settle();
  EXPECT_EQ(log.containing("Attempted to start pipeline when already playing").size(), 1u);
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelinePlay), 1u);
  EXPECT_EQ(mManualDriver->startCount(), 1);
}

TEST_F(PipelineCommandsTest, APauseAfterTheLastTrackWasDecodedStillResumesToTheEnd) {
  const std::string shortTone = mMedia.makeTone("short.flac", 44100, 0.4);
  ASSERT_FALSE(shortTone.empty());
  onMain([&] { mPipeline->startPipeline({track(shortTone)}, now()); });
  // The whole track fits the frame queue: it is decoded to its end and
  // no longer current before a sample is heard.
  ASSERT_TRUE(eventually([&] {
    // Both conditions are needed. The id is also 0 before the track becomes current, and only
    // queued frames show that it has been decoded.
    return mPipeline->getCurrentTrackId() == 0 && mPipeline->getFrameQueueFillRatio() > 0;
  }));
  // At most 4800 frames are taken, 0.1 s at 48000 a second, so most of the 0.4 s tone is still
  // queued when the pause comes.
  ASSERT_GT(renderFrames(4800), 0u);
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  EXPECT_TRUE(mPipeline->isPlaying());
  // The first pause event comes from the stopPipeline call, so the second, at index 1 below, is
  // the one that marks the end of playback.
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelinePause) == 2; }));
  EXPECT_EQ(std::get<3>(AudioPipelinePauseEvent::read(
                mEvents.named(EventNames::kAudioPipelinePause)[1].values)),
            AudioPipeline::kEndOfSequence);
}

TEST_F(PipelineCommandsTest, StartingANewListWhilePlayingNamesTheStoppedTrackFirst) {
  startPlaying({uris[0]});
  onMain([&] { mPipeline->startPipeline({uris[1]}, now()); });
  settle();
  const auto stops = mEvents.named(EventNames::kAudioPipelineUserStopCurrentPlayRequestedTrack);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(std::get<0>(AudioPipelineUserStopCurrentPlayRequestedTrackEvent::read(stops[0].values)),
            uris[0].getSequenceId());
  const auto plays = mEvents.named(EventNames::kAudioPipelinePlay);
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(std::get<1>(AudioPipelinePlayEvent::read(plays[1].values)), uris[1].getSequenceId());
  // Separate lists per name can't show how the events interleave, so the order is checked on one
  // merged list: the first start, the stop naming the old track, then the start of the new one.
  const auto order = namesOf({EventNames::kAudioPipelineUserStopCurrentPlayRequestedTrack,
                              EventNames::kAudioPipelinePlay});
  EXPECT_EQ(order,
            (std::vector<std::string>{EventNames::kAudioPipelinePlay,
                                      EventNames::kAudioPipelineUserStopCurrentPlayRequestedTrack,
                                      EventNames::kAudioPipelinePlay}));
  EXPECT_TRUE(
      eventually([&] { return mPipeline->getCurrentTrackId() == uris[1].getSequenceId(); }));
}

TEST_F(PipelineCommandsTest, SeekAnswersTheTargetAtOnceAndTheQueueConfirmsIt) {
  startPlaying({uris[0]});
  // 9600 frames move playback at most 200 ms in, well short of the target, so an answer of 1000
  // can only come from the seek.
  ASSERT_GT(renderFrames(9600), 0u);
  const auto requested = now();
  int64_t answered = -1;
  // Seek and position are read in one onMain call, so the answer is the one given before the queue
  // has confirmed anything. The check after it still sees 1000 because no frame is rendered in
  // between.
  onMain([&] {
    mPipeline->seek(uris[0], 1000, requested);
    answered = mPipeline->getPlaybackPosition();
  });
  EXPECT_EQ(answered, 1000);
  EXPECT_EQ(mPipeline->getPlaybackPosition(), 1000);
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineSeek, 1));
  EXPECT_EQ(std::get<2>(AudioPipelineSeekEvent::read(
                mEvents.named(EventNames::kAudioPipelineSeek)[0].values)),
            requested);

  // The queue confirms the seek in the render cycle that plays the first
  // frame from the target; rendering stops there, because the recorder hears
  // of it later, and a loaded machine would otherwise render on to the end of
  // the track while it waits.
  const uint64_t renderedBefore = mRendered;
  ASSERT_TRUE(renderUntil([&] { return !mPipeline->getFrameQueue()->isSeekPending(); }));
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kFrameQueueSeekFinished, 1));
  // Converts the frames rendered since the seek to milliseconds, rounding down: 4800 frames give
  // 100.
  const int64_t renderedMs = static_cast<int64_t>((mRendered - renderedBefore) * 1000 / 48000);
  const auto [requestTime, finishedAt, trackId, position] = FrameQueueSeekFinishedEvent::read(
      mEvents.named(EventNames::kFrameQueueSeekFinished)[0].values);
  EXPECT_EQ(requestTime, requested);
  EXPECT_EQ(trackId, uris[0].getSequenceId());
  EXPECT_LE(std::abs(position - 1000), 100);
  const int64_t after = mPipeline->getPlaybackPosition();
  EXPECT_GE(after, 900);
  // The position may have moved on by whatever was rendered while waiting, so the upper bound
  // grows with it: after 4800 frames it is 1100 + 100 = 1200. The 100 ms on either side is the
  // same tolerance as for the confirmed position.
  EXPECT_LE(after, 1100 + renderedMs);
}

TEST_F(PipelineCommandsTest, ASeekBeforeTheTrackIsReadyRunsOnceAtItsStart) {
  LogCapture log;
  int64_t answered = -1;
  // Start and seek go in one call so that the seek arrives before the track is initialized, which
  // is the case that gets deferred. The position already answers with the deferred target.
  onMain([&] {
    mPipeline->startPipeline({uris[0]}, now());
    mPipeline->seek(uris[0], 1500, now());
    answered = mPipeline->getPlaybackPosition();
  });
  EXPECT_EQ(answered, 1500);
  EXPECT_EQ(
      log.containing("Deferring seek; current track not yet initialized. Target time is: 1500")
          .size(),
      1u);
  ASSERT_TRUE(waitForQueued(0.5));
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kFrameQueueSeekFinished) > 0; }));
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineSeek), 1u);
  const auto finished = FrameQueueSeekFinishedEvent::read(
      mEvents.named(EventNames::kFrameQueueSeekFinished)[0].values);
  EXPECT_LE(std::abs(std::get<3>(finished) - 1500), 100);
  // The count is taken again after settling, since a deferred seek that ran a second time could
  // publish its event only after the first had finished.
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineSeek), 1u);
}

TEST_F(PipelineCommandsTest, ASeekOnAnotherTrackIsDiscarded) {
  startPlaying({uris[0], uris[1]});
  LogCapture log;
  // The second track is queued but not current, and being in the queue is not enough for a seek to
  // be taken.
  onMain([&] { mPipeline->seek(uris[1], 500, now()); });
  EXPECT_EQ(
      log.containing("Seek called for track which is not the current track. Discarding.").size(),
      1u);
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineSeek), 0u);
}

TEST_F(PipelineCommandsTest, SkipWhilePlayingMovesToTheTargetAndItsFramesFollow) {
  startPlaying(uris);
  // A change is told when a track's first frame is read, and reaches the
  // recorder later: rendering on until it arrives could play the track out.
  ASSERT_TRUE(renderUntil([&] { return mPipeline->getFrameQueue()->getCurrentTrackId() != 0; }));
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kFrameQueueTrackChanged, 1));
  bool skipped = false;
  onMain([&] { skipped = mPipeline->skipToTrack(uris[2]); });
  EXPECT_TRUE(skipped);
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineSkipToNext, 1));
  // The skip event describes the track that was left, not the target: its id and its full
  // duration.
  const auto [at, leftId, leftDuration] = AudioPipelineSkipToNextEvent::read(
      mEvents.named(EventNames::kAudioPipelineSkipToNext)[0].values);
  EXPECT_EQ(leftId, uris[0].getSequenceId());
  EXPECT_EQ(leftDuration, 3000);
  EXPECT_EQ(mPipeline->getCurrentTrackId(), uris[2].getSequenceId());

  // The pipeline's current track is already the target, but the frame queue's own id changes only
  // once the target's frames are read, so rendering has to go on.
  ASSERT_TRUE(renderUntil(
      [&] { return mPipeline->getFrameQueue()->getCurrentTrackId() == uris[2].getSequenceId(); }));
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kFrameQueueTrackChanged, 2));
  std::vector<int32_t> changes;
  for (const Published& event : mEvents.named(EventNames::kFrameQueueTrackChanged)) {
    // Element 4 is the id of the track changed to. The second entry must never appear here, as the
    // skip passed over it.
    changes.push_back(std::get<4>(FrameQueueTrackChangedEvent::read(event.values)));
  }
  // The events reach the test after the render that caused them: while the
  // second is on its way, rendering may already have played the target to
  // its end (a change to no track). Nothing else may follow.
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(std::vector<int32_t>(changes.begin(), changes.begin() + 2),
            (std::vector<int32_t>{uris[0].getSequenceId(), uris[2].getSequenceId()}));
  for (size_t i = 2; i < changes.size(); ++i) EXPECT_EQ(changes[i], 0) << "change " << i;
}

TEST_F(PipelineCommandsTest, SkipWhileStoppedOnlyTrimsTheQueue) {
  onMain([&] { mPipeline->prebuffer(uris, now()); });
  bool skipped = false;
  onMain([&] { skipped = mPipeline->skipToTrack(uris[2]); });
  EXPECT_TRUE(skipped);
  settle();
  EXPECT_EQ(mPipeline->getCurrentSequenceId(), uris[2].getSequenceId());
  // The target heads the queue, yet no track is current, because nothing has been started.
  EXPECT_EQ(mPipeline->getCurrentTrackId(), 0);
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineSkipToNext), 0u);
  EXPECT_EQ(mManualDriver->startCount(), 0);

  LogCapture log;
  // The earlier skip dropped the entries before its target, so the first one can no longer be
  // found and the call returns false.
  onMain([&] { skipped = mPipeline->skipToTrack(uris[0]); });
  EXPECT_FALSE(skipped);
  EXPECT_EQ(
      log.containing(
             "Attempting to skip to track not currently in PlayQueue -- ignoring skip request")
          .size(),
      1u);
}

TEST_F(PipelineCommandsTest, PauseAndResumeCarryTheTrackAndTheReason) {
  startPlaying({uris[0]});
  // Up to one second of the three is rendered, so the pause falls inside the track at a position
  // above 0.
  ASSERT_GT(renderFrames(48000), 0u);
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  EXPECT_FALSE(mPipeline->isPlaying());
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelinePause, 1));
  const auto [id, position, local, reason, duration, at, pausedTrack] =
      AudioPipelinePauseEvent::read(mEvents.named(EventNames::kAudioPipelinePause)[0].values);
  EXPECT_EQ(id, uris[0].getSequenceId());
  EXPECT_GT(position, 0);
  EXPECT_TRUE(local);
  EXPECT_EQ(reason, AudioPipeline::kUserPaused);
  EXPECT_EQ(duration, 3000);
  ASSERT_TRUE(pausedTrack);
  EXPECT_EQ(pausedTrack->getSequenceId(), uris[0].getSequenceId());

  LogCapture log;
  // A second stop is only logged.
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  EXPECT_EQ(log.containing("Attempted to stop pipeline when already stopped").size(), 1u);

  onMain([&] { mPipeline->play(now(), AudioPipeline::kSessionRestored); });
  // The start published the first resume event, so the one that answers this play is the second,
  // at index 1. Its reason must be the one passed to play, not the earlier pause reason.
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineResume, 2));
  const auto resumed =
      AudioPipelineResumeEvent::read(mEvents.named(EventNames::kAudioPipelineResume)[1].values);
  EXPECT_EQ(std::get<0>(resumed), uris[0].getSequenceId());
  EXPECT_EQ(std::get<3>(resumed), AudioPipeline::kSessionRestored);
  EXPECT_TRUE(mPipeline->isPlaying());
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelinePlay), 2u);
}

TEST_F(PipelineCommandsTest, VolumeAndMuteFireTheMutedSignalOnlyOnTransitions) {
  std::vector<bool> muted;
  mPipeline->mMutedSignal.connect([&muted](bool value) { muted.push_back(value); });
  struct Step {
    const char* what;
    std::function<void(AudioPipeline&)> command;
    double volume;
    std::vector<bool> signals;
  };
  // Each signals list is everything received since the first step, not just what that step added,
  // so a repeated command shows as an unchanged list. After "mute" it is true, false, true; "mute
  // again" leaves it so.
  const std::vector<Step> steps = {
      {"volume 0", [](AudioPipeline& p) { p.settings().setVolume(0.0); }, 0.0, {true}},
      {"volume 0 again", [](AudioPipeline& p) { p.settings().setVolume(0.0); }, 0.0, {true}},
      {"unmute with no saved volume",
       [](AudioPipeline& p) { p.settings().setMuted(false); },
       0.0,
       {true}},
      {"volume 0.5", [](AudioPipeline& p) { p.settings().setVolume(0.5); }, 0.5, {true, false}},
      {"mute", [](AudioPipeline& p) { p.settings().setMuted(true); }, 0.0, {true, false, true}},
      {"mute again",
       [](AudioPipeline& p) { p.settings().setMuted(true); },
       0.0,
       {true, false, true}},
      {"unmute restores",
       [](AudioPipeline& p) { p.settings().setMuted(false); },
       0.5,
       {true, false, true, false}},
  };
  for (const Step& step : steps) {
    // There is no wait after the command, so the volume must be set and the signal fired by the
    // time onMain returns.
    onMain([&] { step.command(*mPipeline); });
    EXPECT_EQ(mPipeline->settings().getVolume(), step.volume) << step.what;
    EXPECT_EQ(mPipeline->settings().isMuted(), step.volume == 0.0) << step.what;
    EXPECT_EQ(muted, step.signals) << step.what;
  }
  // A volume the driver refuses is not kept.
  mManualDriver->refuseVolume(true);
  // Setting 0 would normally mute. Since the driver refuses it, 0.5 stays and no fifth signal is
  // sent.
  onMain([&] { mPipeline->settings().setVolume(0.0); });
  EXPECT_EQ(mPipeline->settings().getVolume(), 0.5);
  EXPECT_EQ(muted.size(), 4u);
}

TEST_F(PipelineCommandsTest, ToneAndEqualiserChangesReachTheTrackAndAreReadBack) {
  // Without a current track the play queue keeps them.
  onMain([&] { mPipeline->settings().setBassGain(-700); });
  EXPECT_EQ(mPipeline->snapshot().getBassGain(), -700);
  startPlaying({uris[0]});
  // The queue's gain went to the track it built.
  EXPECT_EQ(mPipeline->snapshot().getBassGain(), -700);

  // The two equalizer calls differ in their band: 400 on band 1 is accepted, while band 99 is
  // refused and must leave the accepted gain in place. Both publish an event, told apart by its
  // success flag.
  onMain([&] {
    mPipeline->settings().setBassGain(2500);
    mPipeline->settings().setTrebleGain(-300);
    mPipeline->settings().setEqualizerSettings({EqualizerBandGain{400, 1}});
    mPipeline->settings().setEqualizerSettings({EqualizerBandGain{100, 99}});
    mPipeline->settings().setLoudnessNormalization(false);
    mPipeline->settings().setQualitySetting(QualitySetting::kFixedBitrate);
  });
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineEqualizerSettingsChanged, 2));
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineTrebleGainChanged, 1));
  const auto bass = mEvents.named(EventNames::kAudioPipelineBassGainChanged);
  // The first bass event belongs to the -700 set before playback, so index 1 holds the answer to
  // 2500. Bass is not waited for by itself: it was set before treble and the equalizer, whose
  // events have arrived.
  ASSERT_EQ(bass.size(), 2u);
  const auto [bassSettings, bassOk] = AudioPipelineBassGainChangedEvent::read(bass[1].values);
  EXPECT_EQ(bassSettings.gain, 2000);  // clamped, and reported as clamped
  EXPECT_EQ(bassSettings.minGain, -2000);
  EXPECT_EQ(bassSettings.maxGain, 2000);
  EXPECT_TRUE(bassOk);
  const auto [trebleSettings, trebleOk] = AudioPipelineTrebleGainChangedEvent::read(
      mEvents.named(EventNames::kAudioPipelineTrebleGainChanged)[0].values);
  EXPECT_EQ(trebleSettings.gain, -300);
  EXPECT_TRUE(trebleOk);
  const auto equalizer = mEvents.named(EventNames::kAudioPipelineEqualizerSettingsChanged);
  const auto [accepted, acceptedOk] =
      AudioPipelineEqualizerSettingsChangedEvent::read(equalizer[0].values);
  // Guards the read of band 1 on the next line.
  ASSERT_GT(accepted.bands.size(), 1u);
  EXPECT_EQ(accepted.bands[1].gain, 400);
  EXPECT_TRUE(acceptedOk);
  EXPECT_FALSE(std::get<1>(AudioPipelineEqualizerSettingsChangedEvent::read(equalizer[1].values)));

  EXPECT_EQ(mPipeline->snapshot().getBassGain(), 2000);
  EXPECT_EQ(mPipeline->snapshot().getTrebleGain(), -300);
  EXPECT_EQ(mPipeline->snapshot().getEqualizerSettings().bands[1].gain, 400);
  EXPECT_FALSE(mPipeline->snapshot().isLoudnessNormalizationEnabled());
  // The current track's own setting is reported: a local track takes none.
  EXPECT_EQ(mPipeline->snapshot().getQualitySetting(), QualitySetting::kAdaptive);
}

TEST_F(PipelineCommandsTest, ResetStopsEmptiesEverythingAndFinishesLast) {
  startPlaying(uris);
  onMain([&] { mPipeline->reset(); });
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineResetFinished, 1));
  EXPECT_FALSE(mPipeline->isPlaying());
  EXPECT_EQ(mPipeline->getCurrentSequenceId(), 0);
  EXPECT_EQ(mPipeline->getCurrentTrackUri().getSequenceId(), 0);
  EXPECT_EQ(mPipeline->getPlaybackPosition(), 0);
  const auto pauses = mEvents.named(EventNames::kAudioPipelinePause);
  ASSERT_EQ(pauses.size(), 1u);
  // A reset during playback pauses with the end-of-sequence reason, not the user's, and does so
  // exactly once.
  EXPECT_EQ(std::get<3>(AudioPipelinePauseEvent::read(pauses[0].values)),
            AudioPipeline::kEndOfSequence);
  // Checks the last event recorded so far, so the pause has to be published before the reset is
  // announced as finished.
  EXPECT_EQ(mEvents.all().back().name, EventNames::kAudioPipelineResetFinished);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
