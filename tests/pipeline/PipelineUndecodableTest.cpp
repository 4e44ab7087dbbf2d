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

}  // namespace
}  // namespace test
}  // namespace plenkor
