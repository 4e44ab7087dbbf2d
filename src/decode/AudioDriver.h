// The audio output as the pipeline sees it.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "decode/AudioOutputFormatProvider.h"

#include <plenkor/DeviceCapability.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

struct AVCodecContext;
struct AVFrame;

namespace plenkor {

class AudioOutputFormat;

// An audio output with a render thread of its own that pulls PCM through an
// EngineCallback. The driver, not the pipeline, decides the output format:
// each time it opens the device it installs a new output-format provider.
//
// Threads: initialize runs on the thread that initialises the engine; start,
// stop, changeVolume and getOutputFormat on the main thread; the
// EngineCallback only on the render thread; onVolumeChanged on whichever
// thread learns of the change.
class AudioDriver {
 public:
  // A PCM format in FFmpeg's terms, shared by the driver, the decoder, its
  // resampler, the filter graph and the pipeline. Copied, never shared.
  struct AudioFormat {
    uint64_t sampleRate = 0;
    // FFmpeg channel-layout bit mask.
    uint64_t channelLayout = 0;
    // FFmpeg sample-format code; -1 is none.
    int32_t sampleFormat = -1;
    uint32_t channelCount = 0;

    // A decoder's format; a context without a layout in FFmpeg's native
    // order gets FFmpeg's default layout for its channel count.
    static AudioFormat fromCodecContext(const AVCodecContext& context);
    // A decoded frame's format, by the same rule.
    static AudioFormat fromFrame(const AVFrame& frame);
    // Throws std::out_of_range for a device sample format with no FFmpeg
    // counterpart.
    static AudioFormat fromOutputFormat(const AudioOutputFormat& format);

    // What the device can play in this format. Throws std::invalid_argument
    // "illegal value for SampleFormat" for a sample format without a byte
    // size (none, the 64-bit integer formats).
    DeviceCapability toDeviceCapability() const;

    bool isValid() const;
  };

  // Implemented by the pipeline; called only on the render thread, so it
  // must not block on the main thread. The driver never deletes it.
  class EngineCallback {
   public:
    // Writes at most frameCount interleaved frames in the output format at
    // *buffer and returns how many it wrote. *flag is false on entry; its
    // value is handed on to onDriverStateChanged. channelCount is the
    // current output format's, so frames of another count can be refused.
    virtual uint32_t renderCallback(uint32_t frameCount, bool* flag, uint8_t** buffer,
                                    int32_t channelCount) = 0;
    // Right after renderCallback in the same cycle. starved: nothing was
    // written and the device has nothing queued either.
    virtual void onDriverStateChanged(bool starved, bool flag) = 0;
    // The device holds frames and has taken none of them for longer than
    // its buffer lasts: a stall whatever the cycles before it said, right
    // after a start as much as while playing.
    virtual void onDeviceStuck() {}

   protected:
    ~EngineCallback() = default;
  };

  AudioDriver();
  AudioDriver(const AudioDriver&) = delete;
  AudioDriver& operator=(const AudioDriver&) = delete;
  virtual ~AudioDriver();

  virtual Error start() = 0;
  virtual Error stop() = 0;
  // Keeps the callback and the provider; an implementation calls this first.
  virtual Error initialize(EngineCallback* callback,
                           std::shared_ptr<AudioOutputFormatProvider> provider);
  // The newest provider's format; none when the device's format is not one
  // the engine can drive. Throws std::runtime_error before any provider is
  // set.
  virtual std::optional<AudioFormat> getOutputFormat() const;
  // 0.0 to 1.0.
  virtual Error setVolume(double volume) = 0;
  // The pipeline queued new frames for the render thread (main thread). A
  // device that plays as fast as it is fed asks for them at once; others
  // keep their period. Does nothing by default.
  virtual void onFramesQueued() {}

  // The device format the render thread fills at the moment (render
  // thread). A sample rate of 0 says the driver does not tell, and frames
  // are then checked by channel count alone.
  struct RenderFormat {
    uint32_t sampleRate = 0;
    // FFmpeg sample-format code; -1 is none.
    int32_t sampleFormat = -1;
  };
  virtual RenderFormat renderFormat() const { return {}; }

  // The format the next track decodes to, offered before its output format
  // is asked for, while nothing made for the device waits to be played (main
  // thread). A device with no format of its own (one that plays to nothing)
  // takes it, so the track is not converted for it; the next
  // getOutputFormat tells the format. A device with a format of its own, or
  // one given frames it has not played, keeps its format. Nothing by default.
  virtual void offerSourceFormat(const AudioFormat& /*source*/) {}

  // At the natural end of what is played, before stop (main thread): returns
  // once the device has played the frames it was given, so the end is heard
  // rather than dropped with the stop; never much later than playing them
  // takes. Nothing to wait for by default.
  virtual void playOut() {}
  // While stopped (main thread): what the device still holds from before the
  // stop is not to be heard any more (the queue was flushed); a stop keeps
  // it otherwise, so that the start goes on from the first frame not heard.
  virtual void discardHeld() {}

  // Applies the volume; when the device took it, records it as
  // onVolumeChanged does.
  Error changeVolume(double volume);
  // Records a new volume and publishes AudioVolumeChangedEvent; the same
  // volume again publishes nothing.
  void onVolumeChanged(double volume);
  double getVolume() const;

 protected:
  EngineCallback* getEngineCallback() const;
  std::shared_ptr<AudioOutputFormatProvider> getOutputFormatProvider() const;
  // The implementation installs a new provider each time it opens the
  // device.
  void setOutputFormatProvider(std::shared_ptr<AudioOutputFormatProvider> provider);

 private:
  std::atomic<EngineCallback*> mEngineCallback{nullptr};
  mutable Mutex mProviderMutex;
  std::shared_ptr<AudioOutputFormatProvider> mOutputFormatProvider
      PLENKOR_GUARDED_BY(mProviderMutex);
  // Written by the main thread and the device's notification thread.
  std::atomic<double> mVolume{1.0};
};

bool operator==(const AudioDriver::AudioFormat& lhs, const AudioDriver::AudioFormat& rhs);
bool operator!=(const AudioDriver::AudioFormat& lhs, const AudioDriver::AudioFormat& rhs);

}  // namespace plenkor
