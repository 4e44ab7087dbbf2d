// A file whose name promises audio but that holds none: FFmpeg takes a text
// file named .flac for FLAC and opens it, yet it has no packet to decode. The
// track must fail as the current track, so that playback can end, instead of
// the pipeline staying stalled, waiting for its frames for ever.
#include "pipeline/PipelineFixture.h"

#include "audio/AudioPipelineEvents.h"
#include "core/EventNames.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace plenkor {
namespace test {
namespace {

using PipelineUndecodableTest = PipelineFixture;

TEST_F(PipelineUndecodableTest, ATextFileNamedFlacFailsItsTrackInsteadOfStalling) {
  const std::string junk = mMedia.path("junk.flac");
  ASSERT_TRUE(writeFileBytes(junk, "This is a text file, not audio.\nA second line.\n"));
  makeManualPipeline();
  onMain([&] { mPipeline->startPipeline({track(junk)}, now()); });

  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineTrackInitFailed, 1))
      << "the track never failed: the pipeline waits for frames that never come";
  const auto failed = AudioPipelineTrackInitFailedEvent::read(
      mEvents.named(EventNames::kAudioPipelineTrackInitFailed).front().values);
  const TrackKey& key = std::get<0>(failed);
  EXPECT_EQ(std::get<1>(failed).getCode(), Error::kFileFormat);
  EXPECT_EQ(key.getTrackURI().toString(), track(junk).toString());
  // The failure is about the current track, which is what makes the engine
  // stop playback.
  EXPECT_EQ(mPipeline->getCurrentTrackId(), key.getSequenceId());
  EXPECT_EQ(renderCycle(), 0u);

  // What the engine does on that event: playback stops for that track.
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kTrackFailed); });
  EXPECT_TRUE(mEvents.waitUntil([&](const std::vector<Published>& events) {
    for (const Published& event : events) {
      if (event.name != EventNames::kAudioPipelinePause) continue;
      const auto paused = AudioPipelinePauseEvent::read(event.values);
      if (std::get<0>(paused) == key.getSequenceId() &&
          std::get<3>(paused) == AudioPipeline::kTrackFailed) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_FALSE(mPipeline->isPlaying());
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 0u);
}

// Whether the track was ended as one that played out: announced as no longer
// current with nothing after it, or its end marker played.
bool endedNormally(const std::vector<Published>& events, int32_t sequenceId) {
  for (const Published& event : events) {
    if (event.name == EventNames::kAudioPipelineCurrentTrackChanged) {
      const auto changed = AudioPipelineCurrentTrackChangedEvent::read(event.values);
      if (std::get<0>(changed).getSequenceId() == 0 && std::get<4>(changed) == sequenceId)
        return true;
    }
    if (event.name == EventNames::kFrameQueueTrackChanged) {
      const auto changed = FrameQueueTrackChangedEvent::read(event.values);
      if (std::get<1>(changed) == sequenceId && std::get<4>(changed) == 0) return true;
    }
  }
  return false;
}

// A file whose every packet is noise to the decoder, as after decryption with
// a wrong key. Its failure comes as its last packet is read; ended there as
// well, the track would also be told finished, and the host might hear that
// first and take the failed track for one that played.
TEST_F(PipelineUndecodableTest, ATrackNoneOfWhosePacketsDecodesFailsWithoutFinishing) {
  const std::string noise =
      mMedia.makeTone("noise.mp4", 48000, 1.0, {"-c:a", "flac", "-strict", "-2"});
  ASSERT_FALSE(noise.empty());
  ASSERT_TRUE(scrambleMediaData(noise));
  makeManualPipeline();
  const TrackURI uri = track(noise);
  onMain([&] { mPipeline->startPipeline({uri}, now()); });

  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineTrackPlaybackFailed, 1));
  const auto failed = AudioPipelineTrackPlaybackFailedEvent::read(
      mEvents.named(EventNames::kAudioPipelineTrackPlaybackFailed).front().values);
  EXPECT_EQ(std::get<0>(failed).getSequenceId(), uri.getSequenceId());
  EXPECT_EQ(std::get<1>(failed).getCode(), Error::kDecodeFailed);
  // Production asked for again before the failure is answered still gives
  // no end.
  for (int cycle = 0; cycle < 5; ++cycle) renderCycle();
  settle();
  EXPECT_EQ(mPipeline->getCurrentTrackId(), uri.getSequenceId());
  EXPECT_FALSE(endedNormally(mEvents.all(), uri.getSequenceId()));

  // What the engine does on that event: playback stops for that track, which
  // stays current, failed and unfinished.
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kTrackFailed); });
  settle();
  EXPECT_FALSE(mPipeline->isPlaying());
  EXPECT_FALSE(endedNormally(mEvents.all(), uri.getSequenceId()));
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 1u);

  // Played on after its failure was told, it ends as any track does instead
  // of waiting for frames that never come.
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  EXPECT_TRUE(renderUntil([&] { return endedNormally(mEvents.all(), uri.getSequenceId()); }));
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineTrackPlaybackFailed), 1u);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
