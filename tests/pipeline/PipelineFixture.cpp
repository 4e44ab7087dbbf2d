/*
 * Runs an audio pipeline inside a test, records the events it publishes and collects the samples
 * it renders. Control work is sent to the main pool through onMain and eventually, while events
 * arrive on the application-callback pool and are kept under a mutex for the test thread to query
 * or wait on. Samples come out in one of two ways: a test pulls them itself with renderCycle
 * against a ManualDriver, or a virtual device plays them into a WAV file that is read back
 * afterwards. decodeFiltered gives the reference for both by running one file through a play
 * queue's decoder and filter with no pipeline. SetUp must have created the pools and the broker
 * before a pipeline is made, and TearDown takes them down in a fixed order.
 */
#include "pipeline/PipelineFixture.h"

#include "audio/AudioDriverImpl.h"
#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "audio/FrameQueueEvents.h"
#include "core/Broker.h"
#include "core/EventNames.h"
#include "core/ThreadFactoryImpl.h"
#include "decode/Filter.h"
#include "decode/Frame.h"
#include "metrics/Metrics.h"
#include "platform/audio/VirtualAudioControl.h"
#include "platform/audio/VirtualAudioSystem.h"
#include "support/PcmSamples.h"
#include "tracks/PacketDecoder.h"
#include "tracks/PacketTrackDecoder.h"
#include "tracks/PlayQueue.h"
#include "tracks/TrackFactory.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

namespace plenkor {
namespace test {

namespace {

// Shared by ManualDriver and decodeFiltered, so a manual render and its reference are in the same
// format and can be compared sample for sample. The format is packed, so both channels lie
// interleaved in plane 0.
AudioDriver::AudioFormat floatStereo48k() {
  AudioDriver::AudioFormat format;
  format.sampleRate = 48000;
  format.channelLayout = AV_CH_LAYOUT_STEREO;
  format.sampleFormat = AV_SAMPLE_FMT_FLT;
  format.channelCount = 2;
  return format;
}

// Only these names are subscribed to. Waiting for an event that is not listed here runs to the
// timeout, and count() gives 0 for it, so a test that needs a new event has to add it.
const char* const kRecordedEvents[] = {
    EventNames::kAudioPipelineAudioAttributesChangedMidPlayback,
    EventNames::kAudioPipelineBassGainChanged,
    EventNames::kAudioPipelineCurrentTrackChanged,
    EventNames::kAudioPipelineEqualizerSettingsChanged,
    EventNames::kAudioPipelineInitialPlayStall,
    EventNames::kAudioPipelinePause,
    EventNames::kAudioPipelinePlay,
    EventNames::kAudioPipelineResetFinished,
    EventNames::kAudioPipelineResume,
    EventNames::kAudioPipelineSeek,
    EventNames::kAudioPipelineSkipToNext,
    EventNames::kAudioPipelineStallBegin,
    EventNames::kAudioPipelineStallEnd,
    EventNames::kAudioPipelineStreamingStatusChanged,
    EventNames::kAudioPipelineTrackInitFailed,
    EventNames::kAudioPipelineTrackPlaybackFailed,
    EventNames::kAudioPipelineTrebleGainChanged,
    EventNames::kAudioPipelineUserStopCurrentPlayRequestedTrack,
    EventNames::kFrameQueuePlaybackResumed,
    EventNames::kFrameQueueSeekFinished,
    EventNames::kFrameQueueTrackChanged,
    EventNames::kNetworkStallMonitorNetworkStallTimeout,
};

// SetUp creates, settle drains and TearDown destroys the pools in this order.
constexpr Dispatcher::PoolType kPools[] = {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                           Dispatcher::kApplicationCallbackThread};

}  // namespace

// --- ManualDriver ---

ManualDriver::ManualDriver() : mFormat(floatStereo48k()) {}

Error ManualDriver::start() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mStarts;
  return Error(Error::kNoError);
}

Error ManualDriver::stop() { return Error(Error::kNoError); }

// The level is ignored. After refuseVolume(true) each call answers kAudioDriverFailure, until
// refuseVolume(false).
Error ManualDriver::setVolume(double) {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRefuseVolume ? Error(Error::kAudioDriverFailure) : Error(Error::kNoError);
}

std::optional<AudioDriver::AudioFormat> ManualDriver::getOutputFormat() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFormat;
}

void ManualDriver::refuseVolume(bool refuse) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRefuseVolume = refuse;
}

int ManualDriver::startCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStarts;
}

// --- EventRecorder ---

void EventRecorder::start(Dispatcher::PoolType pool) {
  for (const char* name : kRecordedEvents) {
    const std::string eventName = name;
    mConnections.push_back(Broker::subscribe(
        eventName, [this, eventName](const AnyArgs& values) { record(eventName, values); }, pool));
  }
}

void EventRecorder::stop() { mConnections.clear(); }

void EventRecorder::record(const std::string& name, const AnyArgs& values) {
  // Notified under the lock: a waiter that sees the event may go on to
  // destroy the recorder as soon as the lock is free.
  std::lock_guard<std::mutex> lock(mMutex);
  mEvents.push_back(Published{name, values});
  mChanged.notify_all();
}

std::vector<Published> EventRecorder::all() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEvents;
}

// Filters a copy taken by all(), which has released the lock by then. Taking mMutex here as well
// would deadlock, since std::mutex is not recursive.
std::vector<Published> EventRecorder::named(const std::string& name) const {
  std::vector<Published> result;
  for (const Published& event : all()) {
    if (event.name == name) result.push_back(event);
  }
  return result;
}

size_t EventRecorder::count(const std::string& name) const { return named(name).size(); }

// The predicate runs with mMutex held, so it must look only at the list it is given: calling
// all(), named() or count() on the same recorder from inside it would deadlock. On timeout the
// result is the predicate's last answer.
bool EventRecorder::waitUntil(
    const std::function<bool(const std::vector<Published>&)>& done) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mChanged.wait_for(lock, kWait, [&] { return done(mEvents); });
}

// Satisfied by at least `count` events, including those recorded before the call. A test that
// waits for a second round has to clear() first or ask for a higher count.
bool EventRecorder::waitForCount(const std::string& name, size_t count) const {
  return waitUntil([&](const std::vector<Published>& events) {
    size_t seen = 0;
    for (const Published& event : events) seen += event.name == name ? 1 : 0;
    return seen >= count;
  });
}

void EventRecorder::clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mEvents.clear();
}

// --- RecordingReporter ---

void RecordingReporter::report(const MetricsEvent& event) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Kept as JSON text, so tests compare what was reported without holding on to the event.
  mReported.push_back(event.toJson());
}

std::vector<std::string> RecordingReporter::reported() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReported;
}

// --- PipelineFixture ---

void PipelineFixture::SetUp() {
  Dispatcher::initialize();
  auto factory = std::make_shared<ThreadFactoryImpl>();
  for (Dispatcher::PoolType pool : kPools) {
    Dispatcher::createPool(pool, factory, [](const std::string& error) {
      ADD_FAILURE() << "exception on a pool: " << error;
    });
  }
  // Has to come before mEvents.start, which subscribes through the broker.
  Broker::initialize();
  // Status reports go out (to the locator client) unless a test says otherwise.
  Config::setStreamingConcurrencyCheck(false);
  mEvents.start(Dispatcher::kApplicationCallbackThread);
  mWavPath = (mMedia.folder() / "out.wav").string();
}

// The device driver is stopped on the main pool, so that must happen while the pools still exist.
// It is released before the pipeline because it was initialized with a raw pointer to it.
void PipelineFixture::TearDown() {
  if (HasFailure()) {
    for (const Published& event : mEvents.all()) std::cerr << "event " << event.name << "\n";
  }
  // A logged thread-check failure fails the test even when all its own expectations held.
  for (const CapturedRecord& record : mLog.containing("Thread check failed")) {
    ADD_FAILURE() << record.message;
  }
  if (mDeviceDriver) onMain([this] { mDeviceDriver->stop(); });
  mEvents.stop();
  for (Dispatcher::PoolType pool : kPools) Dispatcher::destroyPool(pool);
  // After the pools, as the engine does: no task can reach the pipeline now.
  mDeviceDriver.reset();
  mPipeline.reset();
  mManualDriver.reset();
  Metrics::shutdown();
  Broker::shutdown();
  Dispatcher::shutdown();
}

// A null factory selects the constructor without one. An ASSERT that fails here ends only this
// helper, not the calling test.
void PipelineFixture::makeManualPipeline(std::unique_ptr<TrackFactory> factory) {
  mManualDriver = std::make_shared<ManualDriver>();
  const int32_t layout = 0;
  mPipeline = factory ? std::make_unique<AudioPipeline>(mManualDriver, layout, std::move(factory))
                      : std::make_unique<AudioPipeline>(mManualDriver, layout);
  mPipeline->init();
  ASSERT_EQ(mManualDriver->initialize(mPipeline.get(), nullptr), Error::kNoError);
}

void PipelineFixture::makeDevicePipeline(std::shared_ptr<AudioDeviceClock> clock) {
  VirtualAudioSystem::Options options;
  // Must be read before the next line moves the clock away, which leaves the pointer null. Without
  // a clock the device runs freely; with one it waits for the test to advance it.
  options.freeRunning = !clock;
  options.clock = std::move(clock);
  options.wavPath = mWavPath;
  mSystem = VirtualAudioSystem::create(options);
  mDeviceDriver = std::make_shared<AudioDriverImpl>([system = mSystem] { return system; });
  const int32_t layout = 0;
  mPipeline = std::make_unique<AudioPipeline>(mDeviceDriver, layout);
  mPipeline->init();
  ASSERT_EQ(mDeviceDriver->initialize(mPipeline.get(), nullptr), Error::kNoError);
}

void PipelineFixture::onMain(std::function<void()> work) {
  ASSERT_TRUE(runOn(Dispatcher::kMainThread, std::move(work)));
}

// Polls the predicate on the main pool, about every 2 ms, so it may read pipeline state that
// belongs to that thread. Returns false at the deadline, or at once when the work could not be run
// there.
bool PipelineFixture::eventually(const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    bool holds = false;
    if (!runOn(Dispatcher::kMainThread, [&] { holds = predicate(); })) return false;
    if (holds) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void PipelineFixture::settle() {
  // Events are recorded on the application-callback pool after the pool that
  // published them has run; the IO pool carries the locator's answers.
  for (int round = 0; round < 5; ++round) {
    // One pass is not enough: a task on the callback pool, drained last, may post to the main
    // pool, which was drained first. The next round picks that up.
    for (Dispatcher::PoolType pool : kPools) ASSERT_TRUE(drain(pool));
  }
}

TrackURI PipelineFixture::track(const std::string& path) const { return TrackURI(fileUri(path)); }

std::vector<TrackURI> PipelineFixture::tracks(const std::vector<std::string>& paths) const {
  std::vector<TrackURI> result;
  for (const std::string& path : paths) result.push_back(track(path));
  return result;
}

// Plays the part of the driver for one callback, on the calling thread. The buffer is interleaved
// stereo: 512 frames take 1024 floats, and if 300 are written, the first 600 floats go to
// mCaptured. The unwritten rest is left out, so an underrun adds no silence to the capture.
uint32_t PipelineFixture::renderCycle(uint32_t frames) {
  std::vector<float> buffer(static_cast<size_t>(frames) * 2);
  auto* data = reinterpret_cast<uint8_t*>(buffer.data());
  bool network = false;
  const uint32_t written = mPipeline->renderCallback(frames, &network, &data, 2);
  mRendered += written;
  mCaptured.insert(mCaptured.end(), buffer.begin(),
                   buffer.begin() + static_cast<size_t>(written) * 2);
  // Reported after each callback, with an empty one counting as a stall.
  mPipeline->onDriverStateChanged(written == 0, network);
  return written;
}

// Renders whole cycles, so the result can exceed the request: with 480 frames a cycle, asking for
// 1000 gives 1440. It falls short when a cycle yields nothing, because that ends the loop.
uint64_t PipelineFixture::renderFrames(uint64_t frames) {
  uint64_t total = 0;
  while (total < frames) {
    const uint32_t written = renderCycle();
    if (written == 0) break;
    total += written;
  }
  return total;
}

// Calls done() on the test's own thread, unlike eventually. It sleeps only after an empty cycle,
// to give the pools time to decode, and checks once more after the deadline.
bool PipelineFixture::renderUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (renderCycle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Waits for the entry to exist and to have its track, and returns null if that does not happen in
// time.
Track::Ptr PipelineFixture::queuedTrack(size_t index) {
  Track::Ptr track;
  eventually([&] {
    const auto& sequence = mPipeline->getPlayQueue().getPlaySequence();
    if (index < sequence.size()) track = sequence[index].track;
    return static_cast<bool>(track);
  });
  return track;
}

bool PipelineFixture::waitForQueued(double fillRatio) {
  return eventually([&] { return mPipeline->getFrameQueueFillRatio() >= fillRatio; });
}

std::vector<float> PipelineFixture::wavSamples() const {
  // Asked for its files, the device brings their headers up to date.
  if (mSystem) devices().wavFiles();
  return wavSamplesOf(mWavPath);
}

VirtualAudioControl PipelineFixture::devices() const { return VirtualAudioControl(mSystem); }

std::vector<float> PipelineFixture::wavSamplesOf(const std::string& path) {
  const std::string bytes = readFileBytes(path);
  // Skips the 12-byte RIFF/WAVE header, then walks the chunks. A 16-byte "fmt " chunk at 12 puts
  // the next one at 12 + 8 + 16 = 36. A file without a "data" chunk gives an empty result.
  size_t offset = 12;
  while (offset + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + offset + 4, 4);
    if (bytes.compare(offset, 4, "data") == 0) {
      // A stated size larger than the file is cut to the bytes present. The loop condition keeps
      // the subtraction from going below zero.
      const size_t length = std::min<size_t>(size, bytes.size() - offset - 8);
      return pcmFloats(bytes.substr(offset + 8, length));
    }
    // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
    offset += 8 + size + (size & 1);
  }
  return {};
}

std::vector<float> decodeFiltered(const TrackURI& uri) {
  struct State {
    std::unique_ptr<PlayQueue> queue;
    Track::Ptr built;
    Track::Ptr ready;
  };
  // Shared with the ready callback, so a track that becomes ready after the wait has given up
  // still writes to live memory.
  auto state = std::make_shared<State>();
  const AudioDriver::AudioFormat format = floatStereo48k();
  EXPECT_TRUE(runOn(Dispatcher::kMainThread, [&] {
    state->queue = std::make_unique<PlayQueue>(0);
    state->queue->setOnTrackReady(
        [state](Track::Ptr track, std::shared_ptr<PrebufferController>) { state->ready = track; });
    state->queue->setOnTrackFailed([](const TrackKey&, const Error& error) {
      ADD_FAILURE() << "reference track failed: " << error;
    });
    state->queue->settings().setAudioOutputFormat(format);
    state->built = state->queue->createTrack(uri);
  }));
  std::vector<float> samples;
  EXPECT_TRUE(PipelineFixture::eventually([&] { return static_cast<bool>(state->ready); }));
  EXPECT_TRUE(runOn(Dispatcher::kMainThread, [&] {
    const Track::Ptr track = state->ready;
    // The wait above has already recorded the failure; the caller then gets an empty vector.
    if (!track) return;
    track->setOutputFormat(format);
    auto side = std::dynamic_pointer_cast<PacketTrackDecoder>(track->getPacketDecoder());
    PacketDecoder& decoder = side->getPacketDecoder();
    Filter& filter = track->sound().getFilter();
    AVFrame* work = av_frame_alloc();
    Frame frame;
    bool flushed = false;
    // Each turn takes the first step that yields something: filter output, then a decoded frame,
    // then a frame the decoder held back, then a single flush of the filter. Emptying the filter
    // before feeding it keeps the samples in order.
    for (;;) {
      if (filter.getFrame(work)) {
        frame.assignFromAVFrame(track->getSequenceId(), 0, 0, AudioAttributes(), *work);
        av_frame_unref(work);
        // Read from `frame`, because `work` has just been unreferenced. Plane 0 holds both
        // channels, so 1024 stereo samples are 2048 floats.
        const auto* data = reinterpret_cast<const float*>(frame.getPlanes()[0]);
        samples.insert(samples.end(), data,
                       data + frame.getSampleCount() * frame.getChannelCount());
        continue;
      }
      if (decoder.decode(work)) {
        filter.addFrame(work);
        av_frame_unref(work);
        continue;
      }
      // Also ends the loop when decoding yields nothing before the last packet; the samples
      // gathered so far are returned.
      if (filter.reachedEndOfStream() || flushed || !track->isAtLastPacket()) break;
      if (decoder.drain(work)) {
        filter.addFrame(work);
        av_frame_unref(work);
        continue;
      }
      // Comes only after the decoder is drained, so its last frames reach the filter before the
      // end is signalled. The next turns collect what the flush released, and `flushed` keeps it
      // from happening twice.
      filter.flush();
      flushed = true;
    }
    av_frame_free(&work);
    // Released here so that the queue and tracks go on the main pool, where they were made.
    state->built.reset();
    state->ready.reset();
    state->queue.reset();
  }));
  return samples;
}

}  // namespace test
}  // namespace plenkor
