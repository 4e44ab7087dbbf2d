// The ALSA stream against ALSA's "null" PCM, which takes everything at once.
#include "platform/audio/AlsaAudioClient.h"

#include "platform/audio/AlsaAudioEnumerator.h"
#include "platform/audio/AudioEndpoint.h"
#include "platform/audio/AudioEvent.h"
#include "platform/audio/AudioRenderClient.h"
#include "platform/audio/AudioSessionControl.h"
#include "platform/audio/SimpleAudioVolume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace plenkor {
namespace {

namespace r = audio_result;
constexpr uint32_t kOpenFlags = audio_stream_flags::kEventCallback | audio_stream_flags::kNoPersist;

class AlsaAudioClientTest : public ::testing::Test {
 protected:
  // A machine without the null PCM skips these tests instead of failing them. The mix format is
  // read here because each initialize call below is given it.
  void SetUp() override {
    std::shared_ptr<AlsaAudioClient> stream;
    const AudioResult opened = AlsaAudioClient::open("null", stream);
    if (r::failed(opened)) {
      GTEST_SKIP() << "ALSA's null PCM does not open here: " << r::name(opened);
    }
    client = stream;
    ASSERT_EQ(client->getMixFormat(mix), r::kOk);
  }

  std::shared_ptr<AudioClient> client;
  DeviceMixFormat mix;
};

TEST_F(AlsaAudioClientTest, ProbesTheBestFormatTheDeviceTakes) {
  // The null PCM takes anything: 32-bit float stereo at 48 kHz comes first.
  EXPECT_EQ(mix.formatTag, DeviceMixFormat::kTagExtensible);
  // Float stereo means two 4-byte samples a frame, which the render loop test relies on when it
  // fills a buffer.
  EXPECT_EQ(mix.subFormat, DeviceMixFormat::SubFormat::kIeeeFloat);
  EXPECT_EQ(mix.bitsPerSample, 32);
  EXPECT_EQ(mix.channels, 2);
  EXPECT_EQ(mix.samplesPerSec, 48000u);
  // One bit for each of the two channels.
  EXPECT_EQ(mix.channelMask, 0x3u);
  EXPECT_EQ(client->isFormatSupported(AudioShareMode::kShared, mix), r::kOk);
}

// Each period wakes the render thread: a short request still gets a buffer
// of 200 ms, which the device plays in two periods; a longer one is kept.
TEST_F(AlsaAudioClientTest, SizesTheBufferForMusic) {
  struct Case {
    int64_t requested;  // 100-ns units
    uint32_t bufferFrames;
  };
  // In 100-ns units, 400'000 is 40 ms and is raised to 200 ms, or 9600 frames at 48 kHz, as is 0.
  // 3'000'000 is 300 ms, which is above that and stays: 0.3 × 48000 = 14400.
  for (const Case& row : {Case{0, 9600}, Case{400'000, 9600}, Case{3'000'000, 14400}}) {
    SCOPED_TRACE(row.requested);
    // The size is requested in initialize, so each row opens a stream of its own; the format is
    // the one probed on the fixture's stream.
    std::shared_ptr<AlsaAudioClient> stream;
    ASSERT_EQ(AlsaAudioClient::open("null", stream), r::kOk);
    ASSERT_EQ(stream->initialize(AudioShareMode::kShared, kOpenFlags, row.requested, 0, mix),
              r::kOk);
    uint32_t bufferSize = 0;
    ASSERT_EQ(stream->getBufferSize(bufferSize), r::kOk);
    EXPECT_EQ(bufferSize, row.bufferFrames);
  }
}

TEST_F(AlsaAudioClientTest, PlaysBuffersThroughTheRenderLoop) {
  ASSERT_EQ(client->initialize(AudioShareMode::kShared, kOpenFlags, 500'000, 0, mix), r::kOk);
  uint32_t bufferSize = 0;
  ASSERT_EQ(client->getBufferSize(bufferSize), r::kOk);
  EXPECT_GT(bufferSize, 0u);
  std::shared_ptr<AudioRenderClient> render;
  std::shared_ptr<SimpleAudioVolume> volume;
  std::shared_ptr<AudioSessionControl> control;
  ASSERT_EQ(client->getRenderClient(render), r::kOk);
  ASSERT_EQ(client->getSimpleAudioVolume(volume), r::kOk);
  ASSERT_EQ(client->getSessionControl(control), r::kOk);
  EXPECT_EQ(volume->setMasterVolume(0.5f, nullptr), r::kOk);
  // A volume above full scale is refused with an error.
  EXPECT_EQ(volume->setMasterVolume(2.0f, nullptr), r::fromErrno(EINVAL));
  auto event = std::make_shared<AudioEvent>();
  ASSERT_EQ(client->setEventHandle(event), r::kOk);
  // Starting and stopping must work even before anything has been written.
  EXPECT_EQ(client->start(), r::kOk);
  EXPECT_EQ(client->stop(), r::kOk);

  // The driver's own order: silence first, then start, then one fill per event.
  uint32_t padding = 0;
  // Padding is what the device still holds, so the room to write is the buffer size less the
  // padding. Asking for more than that would overrun it.
  ASSERT_EQ(client->getCurrentPadding(padding), r::kOk);
  uint8_t* data = nullptr;
  ASSERT_EQ(render->getBuffer(bufferSize - padding, &data), r::kOk);
  ASSERT_EQ(render->releaseBuffer(bufferSize - padding, audio_buffer_flags::kSilent), r::kOk);
  ASSERT_EQ(client->start(), r::kOk);
  // Nothing signals this event. It stands first in the list, so waitForAny must return 1, the
  // index of the device's event.
  AudioEvent stop;
  AudioEvent* const handles[] = {&stop, event.get()};
  uint64_t played = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    ASSERT_EQ(AudioEvent::waitForAny(handles, 2), 1);
    ASSERT_EQ(client->getCurrentPadding(padding), r::kOk);
    ASSERT_LE(padding, bufferSize);
    const uint32_t frames = bufferSize - padding;
    ASSERT_EQ(render->getBuffer(frames, &data), r::kOk);
    // A request for no frames must succeed too, but there is nothing to copy or release after it.
    if (frames == 0) continue;
    // Two samples a frame, 4 bytes each: 4800 frames make 9600 floats and 38400 bytes.
    std::vector<float> samples(frames * 2, 0.25f);
    std::memcpy(data, samples.data(), samples.size() * 4);
    ASSERT_EQ(render->releaseBuffer(frames, 0), r::kOk);
    played += frames;
  }
  // Cycles without room are skipped above, so this makes sure that at least one of them wrote
  // something.
  EXPECT_GT(played, 0u);
  // A cycle with nothing to write does not keep the thread busy: the next
  // event comes after a device period, and it comes.
  ASSERT_EQ(AudioEvent::waitForAny(handles, 2), 1);
  ASSERT_EQ(render->getBuffer(0, &data), r::kOk);
  ASSERT_EQ(AudioEvent::waitForAny(handles, 2), 1);
  EXPECT_EQ(client->stop(), r::kOk);
  EXPECT_EQ(client->reset(), r::kOk);
}

// Getting an endpoint does not show that its device exists: an unknown name still yields one, and
// the failure comes from activate. canOpen tells beforehand. Capture is refused with ENODEV, since
// only rendering is offered.
TEST(AlsaAudioEnumerator, OffersTheNamedDeviceAsTheDefault) {
  AlsaAudioEnumerator enumerator("null");
  std::shared_ptr<AudioEndpoint> endpoint;
  ASSERT_EQ(enumerator.getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole,
                                               endpoint),
            r::kOk);
  EXPECT_EQ(endpoint->getId(), "alsa:null");
  EXPECT_EQ(enumerator.getDefaultAudioEndpoint(AudioDataFlow::kCapture, AudioDeviceRole::kConsole,
                                               endpoint),
            r::fromErrno(ENODEV));
  AlsaAudioEnumerator missing("plenkor-no-such-pcm");
  ASSERT_EQ(
      missing.getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole, endpoint),
      r::kOk);
  std::shared_ptr<AudioClient> client;
  EXPECT_TRUE(r::failed(endpoint->activate(client)));
  EXPECT_FALSE(AlsaAudioEnumerator::canOpen("plenkor-no-such-pcm"));
}

}  // namespace
}  // namespace plenkor
