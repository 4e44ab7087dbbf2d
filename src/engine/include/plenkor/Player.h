// The player: the host's interface to the playback engine, made by
// PlayerFactory::create and unusable until init has returned success.
//
// Threads: the host calls every operation from its own threads; all but init
// and shutdown return at once, and what happens later reaches the host through its listeners
// (see PlaybackListener.h for the thread of each callback). Init and shutdown
// wait for each other; an operation called while shutdown runs answers as
// before init or, when it was already posted, is dropped.
//
// Calls into the host on the calling thread, before the operation returns:
// - the not-initialised report: an operation that needs an initialised engine
//   and finds none (before init, after a failed init, after shutdown) calls
//   PlaybackListener::trackPlaybackFailed(0, kEngineNotInitialized) on the
//   calling thread, then returns the default named at the operation. An
//   exception thrown there is logged and dropped. Operations marked "Reports"
//   below do this;
// - refreshCredentials asks the AuthenticationListener for its credentials on
//   the calling thread, without any guard.
// So a listener method must not take a (non-recursive) lock that the host
// already holds around the Player call on that thread.
//
// After shutdown every operation behaves as before init; a new engine needs
// a new player from the factory.
//
// Calls from inside a listener callback (on an engine thread): every
// operation but init and shutdown may be made there, on this player and on
// its DownloadCoordinator. They hand their work to the engine and return;
// none waits for the thread the callback runs on (a download command waits
// only for its turn on the download thread, which never waits for a
// callback). shutdown made there logs an error and returns without shutting
// down. A callback that blocks still holds up its thread (see
// PlaybackListener.h).
//
// Letting go of the last reference shuts the engine down when it was
// initialised. Done inside a listener callback, on an engine thread, that
// shutdown cannot wait there: it is logged as an error and runs on a thread
// of the engine's own, after the callback has returned.
#pragma once

#include <plenkor/AudioAttributes.h>
#include <plenkor/ClientInfo.h>
#include <plenkor/DeviceCapability.h>
#include <plenkor/DownloadCoordinator.h>
#include <plenkor/DownloadCoordinatorConfig.h>
#include <plenkor/DownloadCoordinatorListener.h>
#include <plenkor/EngineError.h>
#include <plenkor/EqualizerBandGain.h>
#include <plenkor/EqualizerSettings.h>
#include <plenkor/Export.h>
#include <plenkor/FrequencySettings.h>
#include <plenkor/PlayerConfig.h>
#include <plenkor/PlayerLogLevel.h>
#include <plenkor/QualitySetting.h>
#include <plenkor/SequenceEntry.h>
#include <plenkor/TrackListResult.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class PLENKOR_EXPORT Player {
 public:
  // Drops the player. An engine that was not shut down is shut down here
  // (without purging customer data), so its threads stop; must then not run
  // on one of the engine's own threads or in a listener callback.
  virtual ~Player();

  // The engine's download coordinator, made on the first call with this
  // configuration and listener and handed out again on later calls (their
  // arguments are then ignored); a new one once removeAllDownloads has
  // started on the old one. Empty before init and after shutdown, and when
  // the coordinator cannot be made (logged).
  virtual std::shared_ptr<DownloadCoordinator> createDownloadCoordinator(
      const DownloadCoordinatorConfig& config,
      const std::shared_ptr<DownloadCoordinatorListener>& listener) = 0;

  // Brings up the engine's services with the host's configuration.
  // equalizerBandLayout: 0 five bands, 1 ten bands. Results: kNoError;
  // kInvalidConfiguration for a configuration path that cannot be excluded
  // from backup, an empty device type id, device id or application version,
  // or a second init (also after shutdown); the audio driver's own error when
  // the device cannot be opened (the engine then stays uninitialised).
  // An init that failed is not tried again on this player: a later init
  // answers kInvalidConfiguration. To try again, shut this player down (or
  // let go of it) first, then make a new one with PlayerFactory::create.
  virtual EngineError init(const PlayerConfig& config, const ClientInfo& clientInfo,
                           int32_t equalizerBandLayout) = 0;

  // Replaces the play queue with these tracks and starts playing the first.
  // A track is a URI "scheme://rest":
  //   file://  a local file, percent-escaped     file:///music/a%20b.flac
  //   https:// http://  what the address answers: a file (M4A/MP4, FLAC,
  //              MP3) streamed in byte ranges, or a DASH manifest or an HLS
  //              (master or media) playlist, played as that stream
  //                                      https://cdn.example/a.m4a
  //                                      https://cdn.example/a/manifest.mpd
  //                                      http://cdn.example/b/master.m3u8
  //   dashurl:// a DASH manifest at https://rest dashurl://cdn.example/a.mpd
  //   hlsurl://  an HLS playlist at https://rest hlsurl://cdn.example/a.m3u8
  //   liveurl:// a live DASH manifest at https://rest
  //   zeln:// aac:// staticmcid:// hlszeln:// livemcid://  a catalogue track
  //              or live stream by id, through the locator service
  //   coid:// owned://  a cloud-library item, through the library service
  //   veyraurl://  resolved by the metadata service into one of the above
  //   zeln_downloaded://  a downloaded catalogue track
  // What an http(s):// answer's first bytes are decides, not its name or its
  // Content-Type: a stream's list is fetched again as that stream, over the
  // address's own scheme (so http:// streams travel over plain HTTP), while
  // dashurl://, hlsurl:// and liveurl:// always fetch over HTTPS. Bytes that
  // are neither media nor a stream's list fail the track (kFileFormat).
  // Reports (result kEngineNotInitialized). An empty list does nothing and
  // answers kNoError. A string that is not a track URI of a supported scheme
  // gives kUnsupportedUri and nothing happens. While the customer's home data
  // (customer, marketplace, territory) is missing, the request is kept and
  // runs when the data arrives, with the same entries; only the latest play
  // or prebuffer is kept. If the data cannot be fetched the host hears
  // trackInitFailed(first track, kEngineNotInitialized). When none of the
  // three is configured or stored and no credentials are installed to ask
  // for them, nothing could bring them: play, prebuffer and enqueue answer
  // kNotAuthenticated, with no entries, and log the cause.
  virtual TrackListResult play(const std::vector<std::string>& tracks) = 0;
  // Queues the tracks after `anchor`. Reports; kUnsupportedUri as play. While
  // the customer's home data is missing it is kept behind the kept play or
  // prebuffer, and lost when there is none.
  virtual TrackListResult enqueue(const SequenceEntry& anchor,
                                  const std::vector<std::string>& tracks) = 0;
  // Replaces the play queue with these tracks without starting playback.
  // Reports; otherwise as play, except that an empty list is passed on.
  virtual TrackListResult prebuffer(const std::vector<std::string>& tracks) = 0;
  // Moves playback to a queued track. Reports. It keeps the pause state: the
  // engine pauses on a track that failed (trackInitFailed or
  // trackPlaybackFailed), so after a failure skipToTrack(next entry) makes
  // the next track current but plays nothing until the host also calls
  // setPaused(false).
  virtual void skipToTrack(const SequenceEntry& target) = 0;
  // Moves playback in a track to the position; the host hears seekFinished
  // or seekFailed. Reports.
  virtual void seek(const SequenceEntry& target, int64_t positionMs) = 0;
  // Empties the pipeline, waits until that has finished, optionally purges
  // the customer's stored data (only when the value is present and true) and
  // stops every engine thread and service. Returns at once when the engine is
  // shut down already. Must be called from a host thread: called on one of
  // the engine's threads (for example from inside a listener callback) it
  // logs an error and returns without shutting down.
  virtual void shutdown(std::optional<bool> purgeCustomerData) = 0;

  // The pipeline volume, 0.0 to 1.0. Reports (0.0).
  virtual double getVolume() = 0;
  // Values the device refuses (outside 0.0 to 1.0) are not kept. Reports.
  virtual void setVolume(double volume) = 0;
  // 1 before init; the "zarnel.playbackEngine.queueSizeHint" setting from
  // init on, kept after shutdown.
  virtual int32_t getQueueSizeHint() = 0;
  // Position in the rendered track, never negative. Reports (0).
  virtual int64_t getPlaybackPosition() = 0;
  // True while nothing plays. Reports (true).
  virtual bool isPaused() = 0;
  // Pauses (true) or resumes (false). kEngineNotInitialized before init and
  // after shutdown, without a report; kNoError otherwise.
  virtual EngineError setPaused(bool paused) = 0;
  // Reports (false).
  virtual bool getRangeFlag() = 0;
  // Passed to every track that becomes current. Reports.
  virtual void setRangeFlag(bool flag) = 0;
  // Bit rate of the current track's decoder, 0 without one. Reports (0).
  virtual int32_t getCurrentTrackBitrate() = 0;
  // "3.2.1.136"; needs no init.
  virtual std::string getVersion() = 0;
  // Duration of the current track, 0 without one. Reports (0).
  virtual int64_t getDuration() = 0;
  // Empties the pipeline without waiting; the host hears the stop through its
  // listeners. A reset asked for while one runs only logs. Reports.
  virtual void reset() = 0;
  // Live start time plus position for a live track, else empty. Reports.
  virtual std::optional<int64_t> getCurrentLivePosition() = 0;
  // Live start time of the current track when it is live, else empty.
  // Reports.
  virtual std::optional<int64_t> getCurrentLiveStreamInfo() = 0;
  // The engine's log threshold; needs no init.
  virtual PlayerLogLevel getLogLevel() = 0;
  virtual void setLogLevel(PlayerLogLevel level) = 0;
  // Reports.
  virtual void setQualitySetting(QualitySetting setting) = 0;
  // Reports (kAdaptive).
  virtual QualitySetting getQualitySetting() = 0;
  // Asks the AuthenticationListener for fresh credentials, synchronously on
  // the calling thread (unguarded: an exception reaches the caller): for
  // authentication mode 0 the access token, otherwise the signing key and
  // then the access token.
  virtual void refreshCredentials() = 0;
  // Service requests go out without credentials from now on.
  virtual void clearCredentials() = 0;
  // Interval of playbackProgressed. 0 stops progress callbacks for the rest
  // of the engine's life. Reports.
  virtual void setProgressInterval(int64_t intervalMs) = 0;
  // Ends the stream on the named other device and plays here; does nothing
  // before init.
  virtual void terminateRemoteStreamAndPlay(const std::string& otherDeviceName) = 0;
  // Reports (0).
  virtual int64_t getProgressInterval() = 0;
  // How long a network stall may last before playback stops. Reports.
  virtual void setNetworkStallTimeout(int64_t timeoutMs) = 0;
  // True while the volume is 0.0. Reports (false).
  virtual bool isMuted() = 0;
  // Reports.
  virtual void setMuted(bool muted) = 0;
  // Reports. The query below changes once the play queue has taken the value.
  virtual void setStreamOnWifiOnly(bool wifiOnly) = 0;
  // False before init.
  virtual bool isStreamOnWifiOnly() = 0;
  // Reports. The query below changes once the play queue has taken the value.
  virtual void setOfflineMode(bool offline) = 0;
  // False before init.
  virtual bool isOfflineMode() = 0;
  // Empty before init, without a report.
  virtual std::optional<EqualizerSettings> getEqualizerSettings() = 0;
  // Band gains beyond -1500 to 1500 are clamped; the host hears
  // equalizerSettingsChanged. Reports.
  virtual void setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) = 0;
  // Reports.
  virtual void setLoudnessNormalization(bool enabled) = 0;
  // Reports (false).
  virtual bool isLoudnessNormalizationEnabled() = 0;
  // {gain, -2000, 2000}; empty before init, without a report.
  virtual std::optional<FrequencySettings> getBassGain() = 0;
  // Hundredths of a dB, clamped to -2000 to 2000; the host hears
  // bassSettingsChanged. Reports.
  virtual void setBassGain(int16_t gain) = 0;
  // As getBassGain.
  virtual std::optional<FrequencySettings> getTrebleGain() = 0;
  // As setBassGain; the host hears trebleSettingsChanged.
  virtual void setTrebleGain(int16_t gain) = 0;
  // The device capability last reported with the audio attributes; all zero
  // before the first report.
  virtual DeviceCapability getDeviceCapability() = 0;
  // The audio attributes last reported to the host; all zero before the
  // first report.
  virtual AudioAttributes getAudioAttributes() = 0;
  // The customer's three subscription flags, stored in this order.
  virtual void setCustomerBenefits(int32_t first, int32_t second, int32_t third) = 0;

  // Whether the track string can be played at all: a "file" track when its
  // file really decodes, any other track when its scheme is one the engine
  // plays. Needs no engine; never throws for bad input.
  static bool isPlayable(const std::string& trackUri);
};

}  // namespace plenkor
