// A long queue of local tracks under a low limit of open files: the queue
// prepares only a few tracks ahead, so playback passes the limit and every
// track is heard whole (opening every queued file ran out of descriptors). Run in a child process
// of its own, whose limit the test lowers without touching the other tests.
#include "pipeline/PipelineFixture.h"
#include "support/PcmSamples.h"

#include "audio/AudioPipelineEvents.h"
#include "core/EventNames.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// The limit and a queue half as long again, as 1,500 tracks are to 1,024.
constexpr rlim_t kDescriptorLimit = 256;
constexpr size_t kQueueLength = 384;

class PipelineDescriptorLimitDeathTest : public PipelineFixture {
 protected:
  // Runs in the child: exits 0 when every track played, or prints why not
  // and exits 1.
  [[noreturn]] void playQueueUnderTheLimit() {
    const std::string why = play();
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(why.empty() && !HasFailure() ? 0 : 1);
  }

 private:
  std::string play() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
    limit.rlim_cur = std::min(limit.rlim_cur, kDescriptorLimit);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";

    // A tenth of a second that ends mid-frame, so that each join falls
    // inside a codec and a filter frame.
    const std::string file =
        mMedia.make("short.flac", joinArgs({sineInput(48000, 4801, 440), {"-c:a", "flac"}}));
    if (file.empty()) return "ffmpeg could not make the track";
    const std::vector<float> one = decodeFiltered(track(file));
    if (one.empty()) return "the reference decode is empty";

    makeDevicePipeline();
    const std::vector<TrackURI> uris = tracks(std::vector<std::string>(kQueueLength, file));
    // Prebuffered, the queue prepares what it will before anything plays:
    // nothing is played and closed meanwhile, so every file it opens stays
    // open. Its preparation is over once the built entries stop changing.
    onMain([&] { mPipeline->prebuffer(uris, now()); });
    size_t built = 0;
    for (int round = 0, steady = 0; round < 400 && steady < 3; ++round) {
      settle();
      size_t nowBuilt = 0;
      onMain([&] {
        for (const PlayQueueEntry& entry : mPipeline->getPlayQueue().getPlaySequence())
          nowBuilt += entry.track ? 1 : 0;
      });
      steady = nowBuilt == built ? steady + 1 : 0;
      built = nowBuilt;
    }
    onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
    // The end: playback pauses for the end of the sequence. Each wait is
    // bounded; a slow build gets several.
    bool ended = false;
    for (int wait = 0; wait < 10 && !ended; ++wait) {
      ended = mEvents.waitUntil([](const std::vector<Published>& events) {
        return std::any_of(events.begin(), events.end(), [](const Published& event) {
          return event.name == EventNames::kAudioPipelinePause;
        });
      });
    }
    if (!ended) return "playback did not reach the end of the queue";

    std::vector<int32_t> played;
    for (const Published& event : mEvents.named(EventNames::kFrameQueueTrackChanged)) {
      const int32_t sequenceId = std::get<4>(FrameQueueTrackChangedEvent::read(event.values));
      if (sequenceId != 0) played.push_back(sequenceId);
    }
    std::vector<int32_t> queued;
    for (const TrackURI& uri : uris) queued.push_back(uri.getSequenceId());
    if (played != queued) {
      return "tracks played: " + std::to_string(played.size()) + " of " +
             std::to_string(queued.size());
    }

    // After the device's lead-in silence, every track once, whole, in turn.
    std::vector<float> heard = wavSamples();
    heard = withoutLeadingSilence(std::move(heard));
    std::vector<float> wanted;
    for (size_t i = 0; i < kQueueLength; ++i) wanted.insert(wanted.end(), one.begin(), one.end());
    wanted = withoutLeadingSilence(std::move(wanted));
    if (heard.size() != wanted.size()) {
      return "heard " + std::to_string(heard.size()) + " samples of " +
             std::to_string(wanted.size());
    }
    const auto mismatch = std::mismatch(heard.begin(), heard.end(), wanted.begin());
    if (mismatch.first != heard.end()) {
      return "first difference at sample " + std::to_string(mismatch.first - heard.begin());
    }
    return std::string();
  }
};

TEST_F(PipelineDescriptorLimitDeathTest, AQueueLongerThanTheLimitOfOpenFilesPlaysToItsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(playQueueUnderTheLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace test
}  // namespace plenkor
