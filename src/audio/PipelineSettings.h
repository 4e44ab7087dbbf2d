// The settings the host changes on the pipeline: volume and mute, the tone
// filters and equaliser, loudness normalisation, quality, the offline and
// Wi-Fi-only modes and the range flag. A filter or quality setting goes to
// the current track, when there is one, and to the play queue for the tracks
// still to come; the volume goes to the driver.
//
// Threads: the changes run on the main pool, except setRangeFlag (any
// thread). The volume and range-flag reads are atomics, for any thread; the
// current* readings are the main thread's.
#pragma once

#include "decode/AudioDriver.h"
#include "tracks/PlayQueue.h"
#include "tracks/Track.h"

#include <plenkor/EqualizerBandGain.h>
#include <plenkor/EqualizerSettings.h>
#include <plenkor/QualitySetting.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace plenkor {

class PipelineSettings {
 public:
  // True when the volume became 0, false when it left 0; main thread.
  using MutedSignal = boost::signals2::signal<void(bool)>;

  // driver may be null (every volume change then fails); currentTrack is
  // the pipeline's current track, read when a setting changes;
  // refreshSnapshot runs after each change that the queries answer.
  PipelineSettings(AudioDriver* driver, PlayQueue& queue, const Track::Ptr& currentTrack,
                   MutedSignal& muted, std::function<void()> refreshSnapshot);

  PipelineSettings(const PipelineSettings&) = delete;
  PipelineSettings& operator=(const PipelineSettings&) = delete;

  void setVolume(double volume);
  void setMuted(bool muted);
  void setBassGain(int16_t gain);
  void setTrebleGain(int16_t gain);
  void setEqualizerSettings(const std::vector<EqualizerBandGain>& gains);
  void setLoudnessNormalization(bool enabled);
  void setQualitySetting(QualitySetting quality);
  void setOfflineMode(bool offline);
  void setStreamOnWifiOnly(bool wifiOnly);
  // Any thread: the flag is stored at once, the current track hears of it on
  // the main thread.
  void setRangeFlag(bool enabled);

  // Any thread.
  double getVolume() const { return mVolume.load(); }
  bool isMuted() const { return getVolume() == 0.0; }
  bool getRangeFlag() const { return mRangeFlag.load(); }

  // Main thread: the current track's filter settings, else the queue's.
  int16_t currentBassGain() const;
  int16_t currentTrebleGain() const;
  EqualizerSettings currentEqualizerSettings() const;

 private:
  AudioDriver* mDriver;
  PlayQueue& mPlayQueue;
  const Track::Ptr& mCurrentTrack;
  MutedSignal& mMutedSignal;
  std::function<void()> mRefreshSnapshot;
  std::atomic<double> mVolume{1.0};
  std::atomic<bool> mRangeFlag{false};
  double mSavedVolume = 0.0;
};

}  // namespace plenkor
