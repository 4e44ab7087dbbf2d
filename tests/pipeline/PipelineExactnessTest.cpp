// What the WAV device hears when tracks join, when the host changes what
// plays while it plays, and when a track in the queue cannot be played:
// every sample compared, against ffmpeg's own decode where the engine's path
// should equal it, else against the engine's own decode of each file alone.
#include "pipeline/PipelineFixture.h"
#include "support/PcmSamples.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueueEvents.h"
#include "core/EventNames.h"
#include "platform/audio/ManualAudioDeviceClock.h"
#include "platform/audio/VirtualAudioControl.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Where two runs of samples first differ, or "equal", for a failure message.
std::string firstDifference(const std::vector<float>& heard, const std::vector<float>& wanted) {
  const size_t common = std::min(heard.size(), wanted.size());
  for (size_t i = 0; i < common; ++i) {
    if (heard[i] != wanted[i]) {
      size_t differing = 0;
      float largest = 0.0f;
      for (size_t j = i; j < common; ++j) {
        if (heard[j] != wanted[j]) ++differing;
        largest = std::max(largest, std::abs(heard[j] - wanted[j]));
      }
      std::ostringstream values;
      values.precision(9);
      values << " (" << heard[i] << " heard, " << wanted[i] << " wanted; " << differing
             << " samples differ, by " << largest << " at most)";
      return "first difference at sample " + std::to_string(i) + values.str() + " of " +
             std::to_string(heard.size()) + " heard, " + std::to_string(wanted.size()) + " wanted";
    }
  }
  return heard.size() == wanted.size() ? "equal"
                                       : "lengths " + std::to_string(heard.size()) + " heard, " +
                                             std::to_string(wanted.size()) + " wanted";
}

struct Codec {
  const char* name;
  const char* extension;
  int sampleRate;
  std::vector<std::string> encoder;
};

std::string codecName(const ::testing::TestParamInfo<Codec>& info) { return info.param.name; }

const std::vector<std::string> kAac = {"-c:a", "aac", "-b:a", "128k"};
const std::vector<std::string> kMp3 = {"-c:a", "libmp3lame", "-b:a", "192k"};
const std::vector<std::string> kFlac = {"-c:a", "flac"};

// Frames of the 48 kHz device.
constexpr uint64_t kHalfSecond = 24000;

class PipelineExactnessTest : public PipelineFixture {
 protected:
  // ffmpeg's decode of the file brought to the device's format, 48 kHz
  // stereo float, each file on its own: cut to the length the container
  // states (ffmpeg itself keeps a lossy codec's end padding, which a
  // gapless player must not play), resampled with its resampler drained.
  // The track's gain stages are all at 0 dB, where they leave the samples
  // as they are.
  std::vector<float> ffmpegAtDeviceRate(const std::string& path) {
    const std::string out = path + ".f32";
    const int64_t length = ffprobeSampleCount(path);
    EXPECT_GT(length, 0);
    const std::string filters =
        "atrim=end_sample=" + std::to_string(length) + ",aresample=48000,aformat=sample_fmts=flt";
    EXPECT_TRUE(
        runFfmpeg({"-i", path, "-af", filters, "-ac", "2", "-f", "f32le", out}).succeeded());
    return pcmFloats(readFileBytes(out));
  }

  // The device plays one period each time the test moves its clock on.
  void makeClockedDevice() {
    mClock = std::make_shared<ManualAudioDeviceClock>();
    makeDevicePipeline(mClock);
  }

  bool playUntil(const std::function<bool()>& done) {
    for (int period = 0; period < 5000 && !done(); ++period) {
      const uint64_t released = devices().releasedFrames();
      mClock->advanceMillis(10);
      devices().waitForReleasedFrames(released + 1, std::chrono::milliseconds(200));
    }
    return done();
  }

  static bool endOfSequencePaused(const std::vector<Published>& events) {
    for (const Published& event : events) {
      if (event.name == EventNames::kAudioPipelinePause &&
          std::get<3>(AudioPipelinePauseEvent::read(event.values)) ==
              AudioPipeline::kEndOfSequence) {
        return true;
      }
    }
    return false;
  }

  bool endOfSequencePaused() const { return endOfSequencePaused(mEvents.all()); }

  // Lets the device take the first `frames` of what plays, and no more
  // than a period beyond: the clock first waits, unmoved, for the first
  // frames to be queued, and afterwards for the render side's change to the
  // track to be recorded. The recording runs on another pool: a clock moved
  // until it shows would, on a loaded machine, play on for as long as it
  // lags, as far as the whole track.
  bool playOpening(uint64_t frames) {
    if (!eventually([&] { return mPipeline->getFrameQueueFillRatio() > 0.0; })) return false;
    if (!playUntil([&] { return devices().releasedFrames() >= frames; })) return false;
    return mEvents.waitForCount(EventNames::kFrameQueueTrackChanged, 1);
  }

  // The new track of every frame-queue track change, in order.
  std::vector<int32_t> frameQueueChanges() const {
    std::vector<int32_t> changes;
    for (const Published& event : mEvents.named(EventNames::kFrameQueueTrackChanged)) {
      changes.push_back(std::get<4>(FrameQueueTrackChangedEvent::read(event.values)));
    }
    return changes;
  }

  std::shared_ptr<ManualAudioDeviceClock> mClock;
};

// --- Joins ---

class GaplessJoinTest : public PipelineExactnessTest,
                        public ::testing::WithParamInterface<Codec> {};

// Two files of one codec and rate, lengths that end mid-frame, played one
// after the other to the 48 kHz device: what is heard is ffmpeg's decode of
// each file brought to 48 kHz, one after the other, sample for sample. At
// 44.1 kHz that holds only if each track's resampler is drained at its end.
TEST_P(GaplessJoinTest, TheJoinEqualsEachFileResampledOnItsOwn) {
  const Codec& codec = GetParam();
  const int rate = codec.sampleRate;
  const std::string first =
      mMedia.make(std::string("a.") + codec.extension,
                  joinArgs({sineInput(rate, rate + 8917, 440), codec.encoder}));
  const std::string second =
      mMedia.make(std::string("b.") + codec.extension,
                  joinArgs({sineInput(rate, rate - 4001, 660), codec.encoder}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::vector<float> expected = ffmpegAtDeviceRate(first);
  const std::vector<float> expectedSecond = ffmpegAtDeviceRate(second);
  ASSERT_FALSE(expected.empty());
  ASSERT_FALSE(expectedSecond.empty());
  expected.insert(expected.end(), expectedSecond.begin(), expectedSecond.end());

  makeDevicePipeline();
  onMain([&] { mPipeline->startPipeline(tracks({first, second}), now()); });
  ASSERT_TRUE(mEvents.waitUntil(
      [](const std::vector<Published>& events) { return endOfSequencePaused(events); }));

  const std::vector<float> heard = withoutLeadingSilence(wavSamples());
  const std::vector<float> wanted = withoutLeadingSilence(expected);
  EXPECT_TRUE(heard == wanted) << firstDifference(heard, wanted) << "; the join is at "
                               << (expected.size() - expectedSecond.size());
}

INSTANTIATE_TEST_SUITE_P(Codecs, GaplessJoinTest,
                         ::testing::Values(Codec{"Flac44k", "flac", 44100, kFlac},
                                           Codec{"Flac48k", "flac", 48000, kFlac},
                                           Codec{"Aac44k", "m4a", 44100, kAac},
                                           Codec{"Aac48k", "m4a", 48000, kAac},
                                           Codec{"Mp344k", "mp3", 44100, kMp3},
                                           Codec{"Mp348k", "mp3", 48000, kMp3}),
                         codecName);

// --- Commands while playing ---

enum class Command { kNewList, kSkip, kSeekToStart };

struct CommandCase {
  Codec codec;
  Command command;
  const char* name;
};

class CommandWhilePlayingTest : public PipelineExactnessTest,
                                public ::testing::WithParamInterface<CommandCase> {};

// A new list, a skip or a seek issued while the first track plays: what is
// heard is a stretch of the first track from its start, then the new
// material from its start to its end, and nothing of the old material once
// the new has begun (each compared with the engine's decode of the file on
// its own).
TEST_P(CommandWhilePlayingTest, NothingOldIsHeardOnceTheNewMaterialBegins) {
  const CommandCase& test = GetParam();
  const Codec& codec = test.codec;
  const std::string first = mMedia.make(
      std::string("a.") + codec.extension,
      joinArgs({sineInput(codec.sampleRate, 4 * codec.sampleRate, 330), codec.encoder}));
  const std::string second =
      mMedia.make(std::string("b.") + codec.extension,
                  joinArgs({sineInput(codec.sampleRate, codec.sampleRate, 550), codec.encoder}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const std::vector<float> firstAlone = withoutLeadingSilence(decodeFiltered(track(first)));
  const std::vector<float> secondAlone = decodeFiltered(track(second));
  ASSERT_FALSE(firstAlone.empty());
  ASSERT_FALSE(secondAlone.empty());

  makeClockedDevice();
  const TrackURI a = track(first);
  const TrackURI b = track(second);
  std::vector<TrackURI> list = {a};
  if (test.command == Command::kSkip) list.push_back(b);
  onMain([&] { mPipeline->startPipeline(list, now()); });
  // Half a second of the first track is heard, and more of it waits in the
  // queue (a main thread behind the device refills it while the clock stands).
  ASSERT_TRUE(playOpening(kHalfSecond));
  ASSERT_TRUE(eventually([&] { return mPipeline->getFrameQueueFillRatio() > 0.0; }));

  onMain([&] {
    switch (test.command) {
      case Command::kNewList:
        mPipeline->startPipeline({b}, now());
        break;
      case Command::kSkip:
        mPipeline->skipToTrack(b);
        break;
      case Command::kSeekToStart:
        mPipeline->seek(a, 0, now());
        break;
    }
  });
  ASSERT_TRUE(playUntil([&] { return endOfSequencePaused(); }));

  const std::vector<float>& tail = test.command == Command::kSeekToStart ? firstAlone : secondAlone;
  const std::vector<float> heard = withoutLeadingSilence(wavSamples());
  ASSERT_GT(heard.size(), tail.size());
  const size_t newFrom = heard.size() - tail.size();
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), heard.begin() + static_cast<ptrdiff_t>(newFrom)))
      << "the new material is not heard whole to its end, or old samples are mixed into it: "
      << firstDifference(
             std::vector<float>(heard.begin() + static_cast<ptrdiff_t>(newFrom), heard.end()),
             tail);
  // Before it, the first track from its start; the device may have played
  // silence while the new material was prepared.
  size_t oldEnd = newFrom;
  while (oldEnd > 0 && heard[oldEnd - 1] == 0.0f) --oldEnd;
  ASSERT_GT(oldEnd, 0u);
  ASSERT_LT(oldEnd, firstAlone.size()) << "the first track ended before the command";
  EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + static_cast<ptrdiff_t>(oldEnd),
                         firstAlone.begin()));

  // The render side moved from the first track straight to the new
  // material: it never went back to the old one.
  const std::vector<int32_t> changes = frameQueueChanges();
  switch (test.command) {
    case Command::kNewList:
      EXPECT_EQ(changes, (std::vector<int32_t>{a.getSequenceId(), 0, b.getSequenceId(), 0}));
      break;
    case Command::kSkip:
      EXPECT_EQ(changes, (std::vector<int32_t>{a.getSequenceId(), b.getSequenceId(), 0}));
      break;
    case Command::kSeekToStart: {
      EXPECT_EQ(changes, (std::vector<int32_t>{a.getSequenceId(), 0}));
      const auto seeks = mEvents.named(EventNames::kFrameQueueSeekFinished);
      ASSERT_EQ(seeks.size(), 1u);
      EXPECT_LE(std::get<3>(FrameQueueSeekFinishedEvent::read(seeks[0].values)), 100);
      break;
    }
  }
}

// The largest step between neighbouring samples of one channel of
// interleaved stereo, over [from, to).
float largestStep(const std::vector<float>& samples, size_t from, size_t to) {
  float largest = 0.0f;
  for (size_t i = std::max<size_t>(from, 2); i < std::min(to, samples.size()); ++i) {
    largest = std::max(largest, std::abs(samples[i] - samples[i - 2]));
  }
  return largest;
}

double rms(const std::vector<float>& samples, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// Bass switched on while a track plays at 0 dB: what was queued before the
// change is heard as it was, sample for sample; the frames made after it
// carry the boost; nothing is lost or repeated, and the switch makes no
// jump well beyond the boosted tone's own steps. (That the switched-on stage
// sounds as if it had run all along is pinned sample for sample by the
// filter's own tests.)
TEST_F(PipelineExactnessTest, ABassChangeWhilePlayingIsHeardFromTheNextBatchWithoutAGap) {
  const std::string path =
      mMedia.make("low.flac", joinArgs({sineInput(44100, 3 * 44100, 110), kFlac}));
  ASSERT_FALSE(path.empty());
  const std::vector<float> flat = withoutLeadingSilence(ffmpegAtDeviceRate(path));
  ASSERT_FALSE(flat.empty());

  makeClockedDevice();
  onMain([&] { mPipeline->startPipeline(tracks({path}), now()); });
  ASSERT_TRUE(playOpening(kHalfSecond));
  const size_t playedBefore = static_cast<size_t>(devices().releasedFrames()) * 2;
  onMain([&] { mPipeline->settings().setBassGain(1200); });
  ASSERT_TRUE(playUntil([&] { return endOfSequencePaused(); }));

  const std::vector<float> heard = withoutLeadingSilence(wavSamples());
  ASSERT_EQ(heard.size(), flat.size()) << "samples were lost or repeated";
  size_t changed = 0;
  while (changed < heard.size() && heard[changed] == flat[changed]) ++changed;
  // Everything played or queued at the change is heard unchanged; a queue
  // holds at most 56 frames of 1114 samples.
  EXPECT_GE(changed + 2 * 1114, playedBefore);
  EXPECT_LE(changed, playedBefore + 56 * 1114 * 2);
  ASSERT_LT(changed + 48000, heard.size()) << "the change was never heard";
  const size_t tail = heard.size() - 24000;
  EXPECT_GT(rms(heard, tail, heard.size()), 1.5 * rms(flat, tail, flat.size()));
  EXPECT_LE(largestStep(heard, changed > 4000 ? changed - 4000 : 0, changed + 4000),
            1.5f * largestStep(heard, tail, heard.size()));
}

const Codec kFlac44{"Flac44k", "flac", 44100, kFlac};
const Codec kAac44{"Aac44k", "m4a", 44100, kAac};
const Codec kMp344{"Mp344k", "mp3", 44100, kMp3};

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandWhilePlayingTest,
    ::testing::Values(CommandCase{kFlac44, Command::kNewList, "Flac44kNewList"},
                      CommandCase{kFlac44, Command::kSkip, "Flac44kSkip"},
                      CommandCase{kFlac44, Command::kSeekToStart, "Flac44kSeek"},
                      CommandCase{kAac44, Command::kNewList, "Aac44kNewList"},
                      CommandCase{kAac44, Command::kSkip, "Aac44kSkip"},
                      CommandCase{kAac44, Command::kSeekToStart, "Aac44kSeek"},
                      CommandCase{kMp344, Command::kNewList, "Mp344kNewList"},
                      CommandCase{kMp344, Command::kSkip, "Mp344kSkip"},
                      CommandCase{kMp344, Command::kSeekToStart, "Mp344kSeek"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// --- A track that cannot play ---

// Good, bad, good: the bad track's failure is told only once the first track
// has been heard to its end, so the stop that answers it cuts nothing; the
// first track's end is announced, the bad track is never announced at all.
TEST_F(PipelineExactnessTest, ATrackThatFailsLetsTheOneBeforeItBeHeardToItsEnd) {
  const std::string good =
      mMedia.make("good.flac", joinArgs({sineInput(44100, 44100, 440), kFlac}));
  const std::string bad = mMedia.path("bad.flac");
  ASSERT_TRUE(writeFileBytes(bad, "This is a text file, not audio.\n"));
  const std::string third =
      mMedia.make("third.flac", joinArgs({sineInput(44100, 22050, 660), kFlac}));
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(third.empty());
  const std::vector<float> goodAlone = withoutLeadingSilence(decodeFiltered(track(good)));

  makeClockedDevice();
  const std::vector<TrackURI> uris = tracks({good, bad, third});
  onMain([&] { mPipeline->startPipeline(uris, now()); });
  ASSERT_TRUE(
      playUntil([&] { return mEvents.count(EventNames::kAudioPipelineTrackInitFailed) > 0; }));
  // As the engine answers the failure of the current track.
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kTrackFailed); });
  settle();

  EXPECT_TRUE(withoutLeadingSilence(wavSamples()) == goodAlone)
      << firstDifference(withoutLeadingSilence(wavSamples()), goodAlone);
  const auto failures = mEvents.named(EventNames::kAudioPipelineTrackInitFailed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(
      std::get<0>(AudioPipelineTrackInitFailedEvent::read(failures[0].values)).getSequenceId(),
      uris[1].getSequenceId());
  std::vector<std::pair<int32_t, int32_t>> announced;  // (new, previous)
  for (const Published& event : mEvents.named(EventNames::kAudioPipelineCurrentTrackChanged)) {
    const auto values = AudioPipelineCurrentTrackChangedEvent::read(event.values);
    announced.emplace_back(std::get<0>(values).getSequenceId(), std::get<4>(values));
  }
  EXPECT_EQ(announced, (std::vector<std::pair<int32_t, int32_t>>{
                           {0, 0}, {uris[0].getSequenceId(), 0}, {0, uris[0].getSequenceId()}}));
}

// A factory that makes no track for one file, as when a scheme's builder is
// missing or refuses.
class RefusingFactory : public TrackFactory {
 public:
  explicit RefusingFactory(std::string refusedPath) : mRefused(std::move(refusedPath)) {}
  Track::Ptr createTrack(const TrackURI& uri, const TrackConfig& config,
                         const TrackBuilder::SuccessCallback& onSuccess,
                         const TrackBuilder::FailureCallback& onFailure) override {
    if (uri.toString() == fileUri(mRefused)) return Track::Ptr();
    return TrackFactory::createTrack(uri, config, onSuccess, onFailure);
  }

 private:
  std::string mRefused;
};

// The factory makes no track for the second entry: the first plays to its
// end, then the second is reported as failed with the reason, instead of the
// queue waiting for a track that never comes.
TEST_F(PipelineExactnessTest, ATrackTheFactoryCannotMakeIsReportedAsFailed) {
  const std::string good =
      mMedia.make("good.flac", joinArgs({sineInput(44100, 30000, 440), kFlac}));
  const std::string refused =
      mMedia.make("refused.flac", joinArgs({sineInput(44100, 30000, 550), kFlac}));
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(refused.empty());
  const std::vector<float> goodAlone = decodeFiltered(track(good));
  makeManualPipeline(std::make_unique<RefusingFactory>(refused));
  const std::vector<TrackURI> uris = tracks({good, refused});
  onMain([&] { mPipeline->startPipeline(uris, now()); });
  ASSERT_TRUE(
      renderUntil([&] { return mEvents.count(EventNames::kAudioPipelineTrackInitFailed) > 0; }));
  EXPECT_TRUE(mCaptured == goodAlone) << firstDifference(mCaptured, goodAlone);
  settle();
  const auto failures = mEvents.named(EventNames::kAudioPipelineTrackInitFailed);
  ASSERT_EQ(failures.size(), 1u);
  const auto failed = AudioPipelineTrackInitFailedEvent::read(failures[0].values);
  EXPECT_EQ(std::get<0>(failed).getSequenceId(), uris[1].getSequenceId());
  EXPECT_EQ(std::get<1>(failed).getCode(), Error::kUnsupportedUri);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
