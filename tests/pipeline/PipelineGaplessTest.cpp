// What the device hears: two local tracks played through the pipeline into
// the WAV device join without an inserted or lost sample, and the end of the
// sequence stops playback.
#include "pipeline/PipelineFixture.h"
#include "support/PcmSamples.h"

#include "audio/AudioPipelineEvents.h"
#include "core/EventNames.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace plenkor {
namespace test {
namespace {

class PipelineGaplessTest : public PipelineFixture {};

TEST_F(PipelineGaplessTest, TwoTracksJoinSampleExactAndTheEndStopsPlayback) {
  // Lengths that end mid-frame, at two rates, in two codecs, so that the join
  // is neither on a codec frame nor on a filter frame boundary.
  const std::string first =
      mMedia.make("a.flac", joinArgs({sineInput(44100, 52917, 440), {"-c:a", "flac"}}));
  const std::string second = mMedia.make(
      "b.m4a", joinArgs({sineInput(48000, 40001, 660), {"-c:a", "aac", "-b:a", "128k"}}));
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
  EXPECT_EQ(std::get<3>(AudioPipelinePauseEvent::read(pause->values)),
            AudioPipeline::kEndOfSequence);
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
  const std::vector<float> heard = withoutLeadingSilence(wavSamples());
  const std::vector<float> wanted = withoutLeadingSilence(expected);
  ASSERT_EQ(heard.size(), wanted.size());
  const auto mismatch = std::mismatch(heard.begin(), heard.end(), wanted.begin());
  EXPECT_TRUE(mismatch.first == heard.end())
      << "first difference at sample " << (mismatch.first - heard.begin()) << " of " << heard.size()
      << "; the join is at " << (expected.size() - expectedSecond.size());
}

// Tracks shorter than the frame queue, built before their turn: each is
// queued whole as it starts, and production goes straight on to the next.
// Every one of them is still announced as it begins, with the track before
// it as the previous one, so a host hears each track change.
TEST_F(PipelineGaplessTest, EveryTrackIsAnnouncedEvenWhenItsStartQueuesAllOfIt) {
  const std::string first =
      mMedia.make("long.flac", joinArgs({sineInput(44100, 88200, 440), {"-c:a", "flac"}}));
  const std::string tiny =
      mMedia.make("tiny.flac", joinArgs({sineInput(44100, 441, 660), {"-c:a", "flac"}}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(tiny.empty());
  makeManualPipeline();
  const std::vector<TrackURI> uris = tracks({first, tiny, tiny, tiny, tiny, tiny, tiny});
  onMain([&] { mPipeline->startPipeline(uris, now()); });
  // The next track is built while the first one fills the queue.
  ASSERT_TRUE(eventually([&] {
    const auto& sequence = mPipeline->getPlayQueue().getPlaySequence();
    return !sequence.empty() && sequence.front().track && sequence.front().track->isInitialized();
  }));
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelinePause) > 0; }));
  settle();

  std::vector<std::pair<int32_t, int32_t>> announced;  // (new, previous)
  for (const Published& event : mEvents.named(EventNames::kAudioPipelineCurrentTrackChanged)) {
    const auto values = AudioPipelineCurrentTrackChangedEvent::read(event.values);
    const int32_t current = std::get<0>(values).getSequenceId();
    if (current != 0 || std::get<4>(values) != 0)
      announced.emplace_back(current, std::get<4>(values));
  }
  std::vector<std::pair<int32_t, int32_t>> expected;
  int32_t previous = 0;
  for (const TrackURI& uri : uris) {
    expected.emplace_back(uri.getSequenceId(), previous);
    previous = uri.getSequenceId();
  }
  expected.emplace_back(0, previous);
  EXPECT_EQ(announced, expected);
}

// Starting playback, whether from a prebuffered queue or with a new list,
// plays the track from its first sample to its last: nothing queued for it
// is taken for the remains of what played before.
TEST_F(PipelineGaplessTest, EveryWayOfStartingIsHeardFromTheFirstSample) {
  const std::string file = mMedia.make(
      "c.m4a", joinArgs({sineInput(44100, 66150, 330), {"-c:a", "aac", "-b:a", "96k"}}));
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
      {"a new list",
       [&](const TrackURI& uri) { onMain([&] { mPipeline->startPipeline({uri}, now()); }); }},
  };
  for (const Start& start : starts) {
    mCaptured.clear();
    const size_t pausesBefore = mEvents.count(EventNames::kAudioPipelinePause);
    start.start(track(file));
    ASSERT_TRUE(renderUntil([&] {
      return mEvents.count(EventNames::kAudioPipelinePause) > pausesBefore;
    })) << start.what;
    ASSERT_EQ(mCaptured.size(), expected.size()) << start.what;
    EXPECT_TRUE(mCaptured == expected) << start.what;
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
