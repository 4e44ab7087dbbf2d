// The ALSA stream on a real sound server (a private one with a null sink,
// recorded from its monitor) when the writer falls behind: an underrun may
// put silence into what is heard, never take a written frame out of it.
#include "platform/audio/AlsaAudioClient.h"

#include "platform/audio/AudioEvent.h"
#include "platform/audio/AudioRenderClient.h"
#include "support/MediaTool.h"
#include "support/SoundServer.h"
#include "support/SoundServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace test {
namespace {

namespace r = audio_result;
constexpr uint32_t kOpenFlags = audio_stream_flags::kEventCallback | audio_stream_flags::kNoPersist;
// Each frame carries its own number, exactly, in a float that is never zero.
constexpr float kStep = 1.0f / 16777216.0f;

float frameValue(uint64_t frame) { return static_cast<float>(frame + 1) * kStep; }

// The numbers of the frames the recording holds, its silence left out.
std::vector<uint64_t> heardFrames(const std::string& recording) {
  const std::vector<float> samples = soundingFrames(recording);
  std::vector<uint64_t> frames;
  for (size_t at = 0; at + 1 < samples.size(); at += 2)
    frames.push_back(static_cast<uint64_t>(std::lround(samples[at] / kStep)) - 1);
  return frames;
}

class AlsaUnderrunTest : public SoundServerFixture {
 protected:
  AlsaUnderrunTest() : SoundServerFixture("plenkor-alsa-underrun") {}

  // Writes the next `frames` numbered frames; false on a failed call.
  bool write(AudioRenderClient& render, uint32_t frames) {
    uint8_t* data = nullptr;
    if (render.getBuffer(frames, &data) != r::kOk) return false;
    std::vector<float> samples(frames * 2);
    for (uint32_t frame = 0; frame < frames; ++frame) {
      samples[frame * 2] = frameValue(mWritten + frame);
      samples[frame * 2 + 1] = -frameValue(mWritten + frame);
    }
    std::memcpy(data, samples.data(), samples.size() * sizeof(float));
    if (render.releaseBuffer(frames, 0) != r::kOk) return false;
    mWritten += frames;
    return true;
  }

  uint64_t mWritten = 0;
};

// The writer keeps the buffer topped up, then stops for several buffers'
// time (the server runs dry), then goes on; three times over. Every frame
// written is heard once, in order.
TEST_F(AlsaUnderrunTest, AWriterThatFallsBehindIsHeardWhole) {
  server->record();
  std::shared_ptr<AlsaAudioClient> client;
  ASSERT_EQ(AlsaAudioClient::open("default", client), r::kOk);
  DeviceMixFormat mix;
  ASSERT_EQ(client->getMixFormat(mix), r::kOk);
  ASSERT_EQ(mix.samplesPerSec, 48000u);
  ASSERT_EQ(client->initialize(AudioShareMode::kShared, kOpenFlags, 400'000, 0, mix), r::kOk);
  uint32_t bufferSize = 0;
  ASSERT_EQ(client->getBufferSize(bufferSize), r::kOk);
  std::shared_ptr<AudioRenderClient> render;
  ASSERT_EQ(client->getRenderClient(render), r::kOk);
  auto event = std::make_shared<AudioEvent>();
  ASSERT_EQ(client->setEventHandle(event), r::kOk);
  // The driver's own order: silence first, then start.
  uint8_t* data = nullptr;
  ASSERT_EQ(render->getBuffer(bufferSize, &data), r::kOk);
  ASSERT_EQ(render->releaseBuffer(bufferSize, audio_buffer_flags::kSilent), r::kOk);
  ASSERT_EQ(client->start(), r::kOk);
  AudioEvent stop;
  AudioEvent* const handles[] = {&stop, event.get()};
  // The render loop's own round: wait for the device, fill what it has room
  // for; for a few buffers' worth of frames, however long the device's period.
  const auto topUp = [&] {
    for (const uint64_t until = mWritten + 3 * uint64_t{bufferSize}; mWritten < until;) {
      ASSERT_EQ(AudioEvent::waitForAny(handles, 2), 1);
      uint32_t padding = 0;
      ASSERT_EQ(client->getCurrentPadding(padding), r::kOk);
      ASSERT_LE(padding, bufferSize);
      if (padding < bufferSize) {
        ASSERT_TRUE(write(*render, bufferSize - padding));
      }
    }
  };
  for (int stall = 0; stall < 3; ++stall) {
    topUp();
    if (HasFatalFailure()) return;
    // Two and a half buffers: long enough for the server to run out of what
    // it was given, whatever the machine's load; how long is no part of the
    // verdict.
    std::this_thread::sleep_for(
        std::chrono::microseconds(bufferSize * 2'500'000ull / mix.samplesPerSec));
  }
  topUp();
  if (HasFatalFailure()) return;
  ASSERT_EQ(client->playOut(), r::kOk);
  EXPECT_EQ(client->stop(), r::kOk);
  server->stopRecording();

  const std::vector<uint64_t> heard = heardFrames(server->recordings().at(0));
  ASSERT_FALSE(heard.empty());
  // Where the frames heard jump, as "last heard->next heard".
  std::string jumps;
  for (size_t at = 1; at < heard.size(); ++at) {
    if (heard[at] != heard[at - 1] + 1)
      jumps += std::to_string(heard[at - 1]) + "->" + std::to_string(heard[at]) + " ";
  }
  EXPECT_EQ(heard.front(), 0u);
  EXPECT_EQ(jumps, "") << server->log().substr(0, 4000);
  EXPECT_EQ(heard.size(), mWritten);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
