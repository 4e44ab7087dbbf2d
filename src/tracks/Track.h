// One playable track of the play queue: the object the audio pipeline decodes
// from, seeks, pauses and resumes. It holds its TrackURI, its decoder side
// (reader and decoder, shared with the pipeline) and its initialisation
// error, and coordinates the jobs it owns: the manifest and its refresh
// (TrackManifestState), the filter and its settings (TrackSound), the Broker
// events from the reader and decoder (TrackReaderEvents) and the
// adaptive-bitrate play-time accounting (TrackPlayTime).
//
// Created bare by the play queue or a builder; a builder then adds the manifest
// and the decoder. Main thread only; always owned through Track::Ptr.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "tracks/TrackConfig.h"
#include "tracks/TrackManifestState.h"
#include "tracks/TrackPlayTime.h"
#include "tracks/TrackReaderEvents.h"
#include "tracks/TrackSound.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/PlayerAudioQuality.h>
#include <plenkor/QualitySetting.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {

class PrebufferController;
class TaskOwner;
class TrackDecoder;

class Track : public std::enable_shared_from_this<Track> {
 public:
  using Ptr = std::shared_ptr<Track>;

  static Ptr create(const TrackURI& uri, const TrackConfig& config);

  Track(const TrackURI& uri, const TrackConfig& config);
  ~Track();

  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Called once by the builder with the decoder it made over the reader.
  void setComponents(const std::shared_ptr<TrackDecoder>& decoder);
  // The builder's way to let go of a build that still waits for its first
  // fragment; it must hold the builder only weakly.
  void setAbandonBuild(std::function<void()> abandon) { mAbandonBuild = std::move(abandon); }
  // The owner no longer wants the track: a build still waiting for its first
  // fragment (a download that stalls) stops holding the builder and the
  // track, so that they go with the owner's last reference. Nothing for a
  // track whose build has already reported.
  void abandonBuild() {
    if (mAbandonBuild) mAbandonBuild();
  }

  // The owner of the work done for the track on every pool, held as long as
  // the track: an exception escaping that work fails the track.
  void holdTaskOwner(std::shared_ptr<TaskOwner> owner) { mTaskOwner = std::move(owner); }

  void setError(const Error& error) { mError = error; }
  Error getError() const { return mError; }

  // Calls of the audio pipeline while it plays the track.
  void prepareForPlayback();
  void setRangeFlag(bool enabled);
  void seekToClipStart();
  void setOutputFormat(const AudioDriver::AudioFormat& format);
  bool seek(int64_t positionMs, bool notifyWhenFinished);
  void resume(int64_t positionMs);
  void notifyPaused();
  // Only DASH tracks take a new setting; an initialised one hands it to its
  // controller and closes or opens an adaptive-bitrate period.
  void setQualitySetting(QualitySetting setting);

  // The manifest, what is read from it (loudness, best available quality) and
  // its refresh: the builder sets the manifest and enables the refresh here.
  TrackManifestState& manifestState() { return *mManifests; }

  // Play-time accounting for adaptive-bitrate metrics. The pipeline calls
  // onStall on the current track when a stall begins and reportAbrSummary on
  // the track it leaves.
  void onStall();
  void reportAbrSummary();
  // The quality setting, and the counts and spans behind those metrics.
  const TrackPlayTime& playTime() const { return *mPlayTime; }

  // The filter and the audio settings: the pipeline sets them on the current
  // track, the play queue on the queued ones.
  TrackSound& sound() { return *mSound; }

  TrackURI& getTrackURI() { return mTrackURI; }
  const TrackURI& getTrackURI() const { return mTrackURI; }
  int32_t getSequenceId() const { return mTrackURI.getSequenceId(); }
  const std::shared_ptr<TrackDecoder>& getPacketDecoder() const { return mPacketDecoder; }
  // Latched: true from the first time the decoder holds a codec context.
  // Main thread: it looks at the decoder.
  bool isInitialized();
  bool isAtLastPacket() const;
  // A live track's position counts from its manifest's presentation time offset.
  int64_t getPlaybackPosition() const;
  // The live manifest's live start time for a live track with a decoder;
  // empty otherwise.
  std::optional<int64_t> getLiveStartTime() const;
  // 0 without a decoder and for live tracks.
  int64_t getDuration() const;
  int32_t getBitrate() const;
  // "NONE" while not initialised, "PARTIAL" after. Main thread.
  std::string getPrebufferState();
  // The same text from the latch alone, as the main thread last saw it: for
  // listeners on other threads, which must not look at the decoder.
  std::string getLatchedPrebufferState() const;
  AudioAttributes getAudioAttributes() const { return mReaderEvents->getAudioAttributes(); }
  bool isDash() const;
  bool isLive() const;
  bool isLocal() const;

 private:
  TrackManifestState::KeepAlive keepAlive();

  TrackURI mTrackURI;
  std::function<void()> mAbandonBuild;
  std::shared_ptr<TaskOwner> mTaskOwner;
  std::shared_ptr<TrackDecoder> mPacketDecoder;
  std::unique_ptr<TrackManifestState> mManifests;
  std::unique_ptr<TrackSound> mSound;
  std::unique_ptr<TrackPlayTime> mPlayTime;
  // Tells mPlayTime of fragment changes: made after it.
  std::unique_ptr<TrackReaderEvents> mReaderEvents;
  Error mError = Error(Error::kNoError);
  std::atomic<bool> mInitialized{false};
};

}  // namespace plenkor
