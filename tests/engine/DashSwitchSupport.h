// What the DASH quality-switch tests share: each representation as ffmpeg
// decodes it, the rendered output matched to them 1024-sample frame by frame,
// the output frames where fragments start, and a listener hook that changes
// the playback at positions.
#pragma once

#include "engine/EngineTestSupport.h"
#include "support/MediaTool.h"

#include <plenkor/Player.h>
#include <plenkor/QualitySetting.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

// ffmpeg's AAC encoder puts one frame of lead-in before the audio.
constexpr size_t kDashSwitchAacFrame = 1024;
// The same decoder on the same packets: only float rounding differs.
constexpr float kDashSwitchCodecNoise = 1e-4f;

// One representation made whole (initialisation segment, then its segments
// in number order) and decoded by ffmpeg to stereo floats, without the
// encoder's lead-in and the padding after the source's `frames` samples.
// Empty when the files are missing or decode short.
std::vector<float> dashSwitchRepresentationDecode(const MediaFolder& media,
                                                  const std::string& folder,
                                                  const std::string& name,
                                                  const std::string& representation, size_t frames);

// Which representation each output frame (1024 stereo samples, counted from
// the source's start) is: the one within codec noise, -1 where none is.
// `lead` is the silence at the source's start that `heard` lacks.
struct DashSwitchFrame {
  int representation;
  float difference;
};
std::vector<DashSwitchFrame> dashSwitchFrames(
    const std::vector<float>& heard, const std::vector<std::vector<float>>& representations,
    size_t lead);

// The largest difference in one output frame between what was heard and a
// representation.
float dashSwitchFrameDifference(const std::vector<float>& heard,
                                const std::vector<float>& representation, size_t lead,
                                size_t frame);

// The largest difference between `heard` from frame `heardFrom` on and
// `source` from frame `sourceFrom` on (after the source's leading silence),
// over `frames` stereo frames or as many as both have.
float dashSwitchWorstDifference(const std::vector<float>& heard, const std::vector<float>& source,
                                size_t heardFrom, size_t sourceFrom, size_t frames);

// Whether the listener calls tell the track finished before it failed.
bool finishedBeforeFailing(const std::vector<std::string>& calls);

// Runs of equal matches: representation, first frame.
std::vector<std::pair<int, size_t>> dashSwitchRuns(const std::vector<DashSwitchFrame>& frames);
std::string dashSwitchRunsText(const std::vector<std::pair<int, size_t>>& runs,
                               const std::vector<DashSwitchFrame>& frames);

// The output frame where each fragment starts (from the decode times in the
// lowest representation's fragment headers), with its segment file suffix.
// Empty when a fragment has no readable decode time.
std::map<size_t, std::string> dashSwitchFragmentStarts(const std::string& folder,
                                                       const std::string& name);

// A listener hook that takes each step once, in order, on the callback
// thread, at the first progress report at or past its position (one step a
// report), and tells when the track has finished. With `begun` false the
// steps wait for begin(), for steps that need what play() answered. The hook
// is gone once waitForFinish() has returned, or with the object.
class PositionSteps {
 public:
  struct Step {
    int64_t positionMs;
    std::function<void(Player& player)> take;
  };
  PositionSteps(RecordingPlaybackListener& listener, const std::shared_ptr<Player>& player,
                std::vector<Step> steps = {}, bool begun = true);
  // Steps are taken from the next progress report on.
  void begin();
  // True when the track finished before `deadline`; the hook is taken down
  // either way.
  bool waitForFinish(std::chrono::steady_clock::time_point deadline);
  // How many steps were taken.
  size_t taken() const;

 private:
  void onCall(const std::string& method);

  std::weak_ptr<Player> mPlayer;
  mutable std::mutex mMutex;
  std::vector<Step> mSteps;
  size_t mTaken = 0;
  bool mBegun;
  bool mFinishedSeen = false;
  std::promise<void> mFinished;
  std::future<void> mFinishedFuture = mFinished.get_future();
  // Last: taken down before the state it uses.
  std::optional<ScopedOnCall> mHook;
};

// A step that changes the streaming quality setting.
std::function<void(Player& player)> toQuality(QualitySetting setting);

// A loopback engine fixture with one AAC representation of a 48 kHz tone in
// 2 s segments: ffmpeg's decode of it, and the source frame where each
// segment's audio begins, read before any test spoils a segment.
class ToneDashFixture : public LoopbackEngineFixture {
 protected:
  using LoopbackEngineFixture::LoopbackEngineFixture;

  void makeToneTrack(const std::string& name, int seconds);
  // Segments hold whole codec frames, so their edges are not at the whole seconds.
  size_t segmentStart(int number) const;
  static std::string segmentName(const std::string& name, int number);

  std::string mFolder;
  std::vector<float> mSource;
  std::map<size_t, std::string> mStarts;
};

}  // namespace test
}  // namespace plenkor
