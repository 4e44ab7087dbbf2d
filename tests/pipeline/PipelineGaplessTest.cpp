// What the device hears: two local tracks played through the pipeline into
// the WAV device join without an inserted or lost sample, and the end of the
// sequence stops playback.
#include "pipeline/PipelineFixture.h"

#include "audio/AudioPipelineEvents.h"
#include "core/EventNames.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace plenkor {
namespace test {
namespace {

class PipelineGaplessTest : public PipelineFixture {};

// The samples from the first non-zero one on.
std::vector<float> fromFirstSound(const std::vector<float>& samples) {
  const auto first =
      std::find_if(samples.begin(), samples.end(), [](float sample) { return sample != 0.0f; });
  return std::vector<float>(first, samples.end());
}

TEST_F(PipelineGaplessTest, TwoTracksJoinSampleExactAndTheEndStopsPlayback) {
  // Lengths that end mid-frame, at two rates, in two codecs, so that the join
  // is neither on a codec frame nor on a filter frame boundary.
  const std::string first =
      mMedia.make("a.flac", joinArgs({sineInput(44100, 52917, 440), {"-c:a", "flac"}}));
  const std::string second =
      mMedia.make("b.m4a", joinArgs({sineInput(48000, 40001, 660), {"-c:a", "aac", "-b:a", "128k"}}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::vector<float> expected = decodeFiltered(track(first));
  const std::vector<float> expectedSecond = decodeFiltered(track(second));
  ASSERT_FALSE(expected.empty());
  ASSERT_FALSE(expectedSecond.empty());
  expected.insert(expected.end(), expectedSecond.begin(), expectedSecond.end());

  makeDevicePipeline();
  const std::vector<TrackURI> uris = tracks({first, second});
  onMain([&] { mPipeline->startPipeline(uris, now()); });

  // The end: the frame queue changes to no track, then playback pauses for
  // the end of the sequence.
  ASSERT_TRUE(mEvents.waitUntil([](const std::vector<Published>& events) {
    return std::any_of(events.begin(), events.end(), [](const Published& event) {
      return event.name == EventNames::kAudioPipelinePause;
    });
  }));
  const std::vector<Published> events = mEvents.all();
  const auto endChange = std::find_if(events.begin(), events.end(), [](const Published& event) {
    return event.name == EventNames::kFrameQueueTrackChanged &&
           std::get<4>(FrameQueueTrackChangedEvent::read(event.values)) == 0;
  });
  ASSERT_NE(endChange, events.end());
  const auto pause = std::find_if(endChange, events.end(), [](const Published& event) {
    return event.name == EventNames::kAudioPipelinePause;
  });
  ASSERT_NE(pause, events.end());
  EXPECT_EQ(std::get<3>(AudioPipelinePauseEvent::read(pause->values)), AudioPipeline::kEndOfSequence);
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelinePause), 1u);
  EXPECT_FALSE(mPipeline->isPlaying());

  // The two tracks changed over in the queue: first to the first track, then
  // from it to the second, then to none.
  std::vector<int32_t> changes;
  for (const Published& event : mEvents.named(EventNames::kFrameQueueTrackChanged)) {
    changes.push_back(std::get<4>(FrameQueueTrackChangedEvent::read(event.values)));
  }
  EXPECT_EQ(changes, (std::vector<int32_t>{uris[0].getSequenceId(), uris[1].getSequenceId(), 0}));

  // After the device's lead-in silence, exactly the two decodes, one after
  // the other; nothing follows.
  const std::vector<float> heard = fromFirstSound(wavSamples());
  const std::vector<float> wanted = fromFirstSound(expected);
  ASSERT_EQ(heard.size(), wanted.size());
  const auto mismatch = std::mismatch(heard.begin(), heard.end(), wanted.begin());
  EXPECT_TRUE(mismatch.first == heard.end())
      << "first difference at sample " << (mismatch.first - heard.begin()) << " of " << heard.size()
      << "; the join is at " << (expected.size() - expectedSecond.size());
}

// Starting playback, whether from a prebuffered queue or with a new list,
// plays the track from its first sample to its last: nothing queued for it
// is taken for the remains of what played before.
TEST_F(PipelineGaplessTest, EveryWayOfStartingIsHeardFromTheFirstSample) {
  const std::string file =
      mMedia.make("c.m4a", joinArgs({sineInput(44100, 66150, 330), {"-c:a", "aac", "-b:a", "96k"}}));
  ASSERT_FALSE(file.empty());
  const std::vector<float> expected = decodeFiltered(track(file));
  ASSERT_FALSE(expected.empty());
  makeManualPipeline();
  struct Start {
    const char* what;
    std::function<void(const TrackURI&)> start;
  };
  const std::vector<Start> starts = {
      {"prebuffer, then play",
       [&](const TrackURI& uri) {
         onMain([&] { mPipeline->prebuffer({uri}, now()); });
         settle();
         onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
       }},
      {"a new list", [&](const TrackURI& uri) { onMain([&] { mPipeline->startPipeline({uri}, now()); }); }},
  };
  for (const Start& start : starts) {
    mCaptured.clear();
    const size_t pausesBefore = mEvents.count(EventNames::kAudioPipelinePause);
    start.start(track(file));
    ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelinePause) > pausesBefore; }))
        << start.what;
    ASSERT_EQ(mCaptured.size(), expected.size()) << start.what;
    EXPECT_TRUE(mCaptured == expected) << start.what;
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
