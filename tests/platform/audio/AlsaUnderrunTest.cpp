// The ALSA stream on a real sound server (a private one whose sink plays
// into a pipe the test records) when the writer falls behind or the server is
// held back: an underrun may put silence into what is heard, never take a
// written frame out of it or play one twice.
#include "platform/audio/AlsaAudioClient.h"

#include "core/Log.h"
#include "platform/audio/AudioEvent.h"
#include "platform/audio/AudioRenderClient.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "support/SoundServer.h"
#include "support/SoundServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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
class HeardStream;

class AlsaUnderrunTest : public SoundServerFixture {
 public:
  AlsaUnderrunTest() : SoundServerFixture("plenkor-alsa-underrun") {
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
  }

  // Writes the next `frames` numbered frames; false on a failed call.
  bool write(AudioRenderClient& render, uint32_t frames) {
    uint8_t* data = nullptr;
    if (render.getBuffer(frames, &data) != r::kOk) return false;
    std::vector<float> samples(frames * 2);
    for (uint32_t frame = 0; frame < frames; ++frame) {
      samples[frame * 2] = numberedFrameValue(mWritten + frame);
      samples[frame * 2 + 1] = -numberedFrameValue(mWritten + frame);
    }
    std::memcpy(data, samples.data(), samples.size() * sizeof(float));
    if (render.releaseBuffer(frames, 0) != r::kOk) return false;
    mWritten += frames;
    return true;
  }

  // Holds the server still for `hold`, as a loaded machine does.
  void holdServer(std::chrono::milliseconds hold) {
    ::kill(server->pid(), SIGSTOP);
    std::this_thread::sleep_for(hold);
    ::kill(server->pid(), SIGCONT);
  }

  // Lets the stream play out what it was given and checks the recording.
  void playOutAndExpectHeardWhole(HeardStream& stream);

  uint64_t mWritten = 0;
  LogLevelGuard mLevel;
  // The stream's own records, for a failure's reader.
  LogCapture mLog;
};

// The stream opened and started as the driver does it, and the render
// loop's own round on it.
class HeardStream {
 public:
  explicit HeardStream(AlsaUnderrunTest& test) : mTest(test) {}

  void open() {
    ASSERT_EQ(AlsaAudioClient::open("default", client), r::kOk);
    ASSERT_EQ(client->getMixFormat(mix), r::kOk);
    ASSERT_EQ(mix.samplesPerSec, 48000u);
    ASSERT_EQ(client->initialize(AudioShareMode::kShared, kOpenFlags, 400'000, 0, mix), r::kOk);
    ASSERT_EQ(client->getBufferSize(bufferSize), r::kOk);
    ASSERT_EQ(client->getRenderClient(render), r::kOk);
    ASSERT_EQ(client->setEventHandle(mEvent), r::kOk);
    // The driver's own order: silence first, then start.
    uint8_t* data = nullptr;
    ASSERT_EQ(render->getBuffer(bufferSize, &data), r::kOk);
    ASSERT_EQ(render->releaseBuffer(bufferSize, audio_buffer_flags::kSilent), r::kOk);
    ASSERT_EQ(client->start(), r::kOk);
  }

  // Waits for the device and fills what it has room for, until `frames`
  // more frames are written, however long the device's period.
  void topUp(uint64_t frames) {
    AudioEvent* const handles[] = {&mStop, mEvent.get()};
    for (const uint64_t until = mTest.mWritten + frames; mTest.mWritten < until;) {
      ASSERT_EQ(AudioEvent::waitForAny(handles, 2), 1);
      uint32_t padding = 0;
      ASSERT_EQ(client->getCurrentPadding(padding), r::kOk);
      ASSERT_LE(padding, bufferSize);
      if (padding < bufferSize) {
        ASSERT_TRUE(mTest.write(*render, bufferSize - padding));
      }
    }
  }

  std::shared_ptr<AlsaAudioClient> client;
  std::shared_ptr<AudioRenderClient> render;
  DeviceMixFormat mix;
  uint32_t bufferSize = 0;

 private:
  AlsaUnderrunTest& mTest;
  std::shared_ptr<AudioEvent> mEvent = std::make_shared<AudioEvent>();
  AudioEvent mStop;
};

// Every frame written is heard once, in order, from the first: the jumps
// are listed as "last heard->next heard".
void AlsaUnderrunTest::playOutAndExpectHeardWhole(HeardStream& stream) {
  ASSERT_EQ(stream.client->playOut(), r::kOk);
  EXPECT_EQ(stream.client->stop(), r::kOk);
  server->stopRecording();
  const std::vector<uint64_t> heard = heardFrameNumbers(server->recordings().at(0));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), 0u);
  // How many underruns there were depends on the machine; it only tells a
  // failure's reader whether the recovery took part.
  EXPECT_EQ(frameNumberJumps(heard), "")
      << mLog.containing("ALSA underrun recovered").size() << " underruns recovered, "
      << mLog.containing("ALSA device ran dry").size() << " times run dry unreported\n"
      << server->log().substr(0, 4000);
  EXPECT_EQ(heard.size(), mWritten);
}

// The writer keeps the buffer topped up, then stops for several buffers'
// time (the server runs dry), then goes on; three times over.
TEST_F(AlsaUnderrunTest, AWriterThatFallsBehindIsHeardWhole) {
  server->record();
  HeardStream stream(*this);
  stream.open();
  if (HasFatalFailure()) return;
  for (int stall = 0; stall < 3; ++stall) {
    stream.topUp(3 * uint64_t{stream.bufferSize});
    if (HasFatalFailure()) return;
    // Two and a half buffers: long enough for the server to run out of what
    // it was given, whatever the machine's load; how long is no part of the
    // verdict.
    std::this_thread::sleep_for(
        std::chrono::microseconds(stream.bufferSize * 2'500'000ull / stream.mix.samplesPerSec));
  }
  stream.topUp(3 * uint64_t{stream.bufferSize});
  if (HasFatalFailure()) return;
  playOutAndExpectHeardWhole(stream);
}

// The server is held still now and then while it plays, the first time
// just after the stream started: for less than the buffer's time, which it
// may bridge, and for more, after which it has played all it was given and
// reports an underrun, whenever its report reaches the stream. The stream
// recovers each time (the recovery connects a new stream to the server)
// without losing what the server had not played yet and without playing
// anything twice.
TEST_F(AlsaUnderrunTest, AServerHeldStillNowAndThenIsHeardWhole) {
  server->record();
  HeardStream stream(*this);
  stream.open();
  if (HasFatalFailure()) return;
  const std::chrono::microseconds buffer(uint64_t{stream.bufferSize} * 1'000'000 /
                                         stream.mix.samplesPerSec);
  std::vector<std::chrono::microseconds> holds;
  for (const int eighths : {3, 12, 1, 14, 5, 10, 7, 13, 2, 11, 6, 9})
    holds.push_back(buffer * eighths / 8);
  ProcessHolds holding(server->pid(), holds, buffer);
  const auto deadline = std::chrono::steady_clock::now() + kSoundServerHangLimit;
  while (!holding.done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holds never end";
    stream.topUp(stream.bufferSize / 4);
    if (HasFatalFailure()) return;
  }
  stream.topUp(stream.bufferSize);
  if (HasFatalFailure()) return;
  playOutAndExpectHeardWhole(stream);
}

// The server is held still right after a write, for less than the buffer's
// time and for a little more: after the longer holds it catches up, takes
// everything and runs dry, and what comes next may reach it before or after
// it told the plugin so. Either way every frame is heard once, in order.
TEST_F(AlsaUnderrunTest, AServerHeldRightAfterAWriteIsHeardWhole) {
  server->record();
  HeardStream stream(*this);
  stream.open();
  if (HasFatalFailure()) return;
  int round = 0;
  for (const int pauseMicros : {0, 1000, 3000}) {
    for (const int holdMs : {150, 190, 230}) {
      // A topping-up of a varying size, so that holds fall at varying
      // points of the server's own blocks.
      stream.topUp(stream.bufferSize / 2 + static_cast<uint32_t>(round++) * 331);
      if (HasFatalFailure()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros));
      holdServer(std::chrono::milliseconds(holdMs));
    }
  }
  stream.topUp(stream.bufferSize);
  if (HasFatalFailure()) return;
  playOutAndExpectHeardWhole(stream);
}

// The writer stops and writes again the moment the device says it has taken
// everything, before the server's report of running dry can reach the
// plugin: what it writes then is heard whole.
TEST_F(AlsaUnderrunTest, AWriteTheMomentTheDeviceRunsDryIsHeardWhole) {
  server->record();
  HeardStream stream(*this);
  stream.open();
  if (HasFatalFailure()) return;
  for (int round = 0; round < 8; ++round) {
    stream.topUp(uint64_t{stream.bufferSize});
    if (HasFatalFailure()) return;
    const size_t recoveries = mLog.containing("ALSA underrun recovered").size();
    const auto deadline = std::chrono::steady_clock::now() + kSoundServerHangLimit;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device never ran dry";
      uint32_t padding = 0;
      ASSERT_EQ(stream.client->getCurrentPadding(padding), r::kOk);
      if (mLog.containing("ALSA underrun recovered").size() != recoveries) break;
      if (padding <= 1) {
        ASSERT_TRUE(write(*stream.render, stream.bufferSize - padding));
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  stream.topUp(stream.bufferSize);
  if (HasFatalFailure()) return;
  playOutAndExpectHeardWhole(stream);
}

// Stopped and started five times while it plays, each time for a moment:
// a stop is a pause, and the start goes on from the first frame not heard.
// While stopped, and once started again, the device counts what it still
// holds, so a writer gives it no more than fits behind that (before, a
// device behind a sound server counted its whole buffer as free after each
// start, and the writer's next frames went in after a buffer of silence).
TEST_F(AlsaUnderrunTest, AStreamStoppedAndStartedGoesOnFromTheFirstFrameNotHeard) {
  server->record();
  HeardStream stream(*this);
  stream.open();
  if (HasFatalFailure()) return;
  for (int pause = 0; pause < 5; ++pause) {
    SCOPED_TRACE("pause " + std::to_string(pause));
    stream.topUp(stream.bufferSize + static_cast<uint64_t>(pause) * 997);
    if (HasFatalFailure()) return;
    const auto beforeStop = std::chrono::steady_clock::now();
    uint32_t held = 0;
    ASSERT_EQ(stream.client->getCurrentPadding(held), r::kOk);
    ASSERT_EQ(stream.client->stop(), r::kOk);
    // The device cannot have played what it held in so short a time, unless
    // the machine held this thread back; only then is the count not judged.
    const bool stoppedAtOnce =
        std::chrono::steady_clock::now() - beforeStop < std::chrono::milliseconds(50);
    uint32_t stopped = 0;
    ASSERT_EQ(stream.client->getCurrentPadding(stopped), r::kOk);
    if (stoppedAtOnce && held >= stream.bufferSize / 2) {
      EXPECT_GT(stopped, 0u) << "the stopped device holds frames, yet counts none";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t later = 0;
    ASSERT_EQ(stream.client->getCurrentPadding(later), r::kOk);
    EXPECT_EQ(later, stopped) << "a stopped device plays nothing";
    const auto beforeStart = std::chrono::steady_clock::now();
    ASSERT_EQ(stream.client->start(), r::kOk);
    uint32_t started = 0;
    ASSERT_EQ(stream.client->getCurrentPadding(started), r::kOk);
    if (std::chrono::steady_clock::now() - beforeStart < std::chrono::milliseconds(50) &&
        stopped >= stream.bufferSize / 2) {
      EXPECT_GT(started, 0u) << "the started device holds what it held, yet counts none";
    }
  }
  stream.topUp(stream.bufferSize);
  if (HasFatalFailure()) return;
  playOutAndExpectHeardWhole(stream);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
