// Every setting the engine reads: its key, the type it is read as and its
// compiled-in default.
//
// The settings store keeps no list of keys; each component reads its settings
// where it uses them. Keeping the keys here means a key is spelled once and a
// default is stated once. A read through `get()` is exactly
// `Config::get<T>(key, default)`.
#pragma once

#include "config/Config.h"
#include "core/CoreSettings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {
namespace settings {

namespace detail {
// String defaults are kept as literals so that every constant below is
// constant-initialised: some settings are read while the library loads.
template <typename T>
struct DefaultStorage {
  using type = T;
};
template <>
struct DefaultStorage<std::string> {
  using type = const char*;
};
}  // namespace detail

// A setting with one compiled-in default.
template <typename T>
struct Setting {
  using ValueType = T;

  const char* key;
  typename detail::DefaultStorage<T>::type defaultValue;

  T get() const { return Config::get<T>(key, T(defaultValue)); }
};

// A setting whose default is supplied by its reader (a value the reader
// already holds, such as one taken from a manifest).
template <typename T>
struct SettingWithReaderDefault {
  using ValueType = T;

  const char* key;

  T get(const T& readerDefault) const { return Config::get<T>(key, readerDefault); }
};

// A setting without a default: absent, unreadable or not convertible reads
// as empty.
template <typename T>
struct OptionalSetting {
  using ValueType = T;

  const char* key;
  char separator;

  std::optional<T> get() const { return Config::getOptional<T>(key, separator); }
};

// ---------------------------------------------------------------------------
// Playback, buffering and streaming.

// Audio output latency, milliseconds.
inline constexpr Setting<uint16_t> kAudioDriverLatencyMS{"zarnel.audioDriver.latencyMS", 50};
// How long a lost audio output may stay away, milliseconds: a track that was
// playing to it fails when it has not come back by then.
inline constexpr Setting<uint32_t> kAudioDriverDeviceReturnTimeoutMS{
    "zarnel.audioDriver.deviceReturnTimeoutMS", 30000};

// Buffer-occupancy bitrate selection, milliseconds.
inline constexpr Setting<int64_t> kAutoBitrateCushionMS{"zarnel.autoBitrate.cushionMS", 84000};
inline constexpr Setting<int64_t> kAutoBitrateReservoirMS{"zarnel.autoBitrate.reservoirMS", 60000};
// Counts of segments.
inline constexpr Setting<uint32_t> kAutoBitrateSegmentsPastReservoirEndCount{
    "zarnel.autoBitrate.segmentsPastReservoirEndCount", 9};
inline constexpr Setting<uint32_t> kAutoBitrateStallBlackoutSegmentsCount{
    "zarnel.autoBitrate.stallBlackoutSegmentsCount", 60};

// The language of the audio a manifest offers in several (a DASH Period's
// AdaptationSet@lang); empty: the manifest's main or first.
inline constexpr Setting<std::string> kDeviceAudioLanguage{"zarnel.device.audioLanguage", ""};
inline constexpr Setting<uint16_t> kDeviceCodecWarmupPacketOffset{
    "zarnel.device.codecWarmup.packetOffset", 2};
// The least room of a download's segment buffer, in bytes. Read as each
// download's parser is made, so a change reaches the downloads that start
// after it; a running download keeps the size it started with.
inline constexpr Setting<int32_t> kDeviceFragmentsMaxSize{"zarnel.device.fragments.maxSize",
                                                          2097152};
// Hours, minutes and seconds with a fraction; turning it into a duration is
// the reader's task.
inline constexpr Setting<std::string> kDeviceManifestRefreshDelay{
    "zarnel.device.manifestRefreshDelay", "00:15:00.0"};
// Tracks.
inline constexpr Setting<uint32_t> kDevicePrefetchLookahead{"zarnel.device.prefetch.lookahead", 4};
// LUFS.
inline constexpr Setting<double> kDeviceTargetLoudnessLUFS{"zarnel.device.targetLoudnessLUFS",
                                                           -14.0};
inline constexpr Setting<int32_t> kDeviceThreadPriorityDifference{
    "zarnel.device.threadPriorityDifference", kDefaultThreadPriorityDifference};
inline constexpr Setting<bool> kDeviceUseAnchorLoudness{"zarnel.device.useAnchorLoudness", true};

// Samples per frame at 44100 Hz, scaled with the stream's sample rate.
inline constexpr Setting<uint32_t> kFrameQueueFrameSize{"zarnel.frameQueue.frameSize", 1024};
// Frames.
inline constexpr Setting<uint32_t> kFrameQueueMaxEnqueueBatchSize{
    "zarnel.frameQueue.maxEnqueueBatchSize", 44};
inline constexpr Setting<uint32_t> kFrameQueueMaxSize{"zarnel.frameQueue.maxSize", 44};
inline constexpr Setting<uint32_t> kFrameQueueMinThresholdPostSeek{
    "zarnel.frameQueue.minThresholdPostSeek", 1};
inline constexpr Setting<uint32_t> kFrameQueueNotifySize{"zarnel.frameQueue.notifySize", 22};
inline constexpr Setting<uint32_t> kFrameQueueTransitionBufferSize{
    "zarnel.frameQueue.transitionBufferSize", 12};

inline constexpr Setting<uint16_t> kMalformedFragmentMaxRetries{
    "zarnel.malformedFragment.maxRetries", 3};

inline constexpr Setting<int32_t> kPlaybackEngineQueueSizeHint{
    "zarnel.playbackEngine.queueSizeHint", 2};

// Prebuffering, milliseconds unless the name says otherwise.
inline constexpr Setting<int64_t> kPrebufferDefaultInitialTargetDurationMS{
    "zarnel.prebuffer.default.initialTargetDurationMS", 30000};
inline constexpr Setting<int64_t> kPrebufferDefaultMaxTargetDurationMS{
    "zarnel.prebuffer.default.maxTargetDurationMS", 240000};
inline constexpr Setting<uint32_t> kPrebufferDefaultNextTrackThresholdDenominator{
    "zarnel.prebuffer.default.nextTrackThresholdDenominator", 3};
inline constexpr Setting<int64_t> kPrebufferDefaultNextTrackThresholdMS{
    "zarnel.prebuffer.default.nextTrackThresholdMS", 30000};
inline constexpr Setting<uint32_t> kPrebufferDefaultNumberOfFragmentsBufferedThreshold{
    "zarnel.prebuffer.default.numberOfFragmentsBufferedThreshold", 2};
inline constexpr Setting<int64_t> kPrebufferDefaultRebufferDurationMS{
    "zarnel.prebuffer.default.rebufferDurationMS", 120000};
// Seconds.
inline constexpr Setting<uint32_t> kPrebufferDefaultRetryRefreshManifestSecondsInterval{
    "zarnel.prebuffer.default.retryRefreshManifestSecondsInterval", 900};
inline constexpr Setting<int64_t> kPrebufferLiveMaxAllowedPresentationDelayMS{
    "zarnel.prebuffer.live.maxAllowedPresentationDelayMS", 30000};
// Default: the presentation delay the live manifest states; the setting, when
// present, overrides the manifest (also when it is 0).
inline constexpr SettingWithReaderDefault<int64_t> kPrebufferLivePresentationDelayMS{
    "zarnel.prebuffer.live.presentationDelayMS"};
inline constexpr Setting<int64_t> kPrebufferLiveTargetDurationMS{
    "zarnel.prebuffer.live.targetDurationMS", 120000};

// Progressive sources; sizes in bytes.
inline constexpr Setting<uint32_t> kProgressiveDivisorForMdatSize{
    "zarnel.progressive.divisorForMdatSize", 10};
inline constexpr Setting<uint64_t> kProgressiveFetchSizeBytes{"zarnel.progressive.fetchSizeBytes",
                                                              13631488};
inline constexpr Setting<int64_t> kProgressiveFragmentDurationMS{
    "zarnel.progressive.fragmentDurationMS", 10000};
inline constexpr Setting<uint32_t> kProgressiveMaxIOContextBufferSizeThreshold{
    "zarnel.progressive.maxIOContextBufferSizeThreshold", 41943040};
inline constexpr Setting<uint32_t> kProgressiveMinBufferSize{"zarnel.progressive.minBufferSize",
                                                             16384};
inline constexpr Setting<uint32_t> kProgressiveSmallAudioFileThreshold{
    "zarnel.progressive.smallAudioFileThreshold", 143360};

// The CDN type name of a fragment host's domain: "zarnel|cdnHosts|" followed
// by the domain, read with '|' so that the domain's dots stay in one segment.
// No default: the reader keeps its own fallback when it is absent.
inline constexpr const char* kCdnHostsKeyPrefix = "zarnel|cdnHosts|";
inline constexpr char kCdnHostsSeparator = '|';
inline std::optional<std::string> getCdnHostType(const std::string& domain) {
  return Config::getOptional<std::string>(kCdnHostsKeyPrefix + domain, kCdnHostsSeparator);
}

// ---------------------------------------------------------------------------
// Network, services, storage and housekeeping.

// Seconds since 1970-01-01 UTC of the last applied remote configuration; 0
// when none. Written by the settings store itself.
inline constexpr Setting<int64_t> kBelvoRetrievalTimestamp{Config::kModifiedTimeKey, 0};
// The remote-configuration service.
inline constexpr Setting<std::string> kBelvoEndpoint{"zarnel.belvo.endpoint",
                                                     "https://remote-config.plenkor.invalid/"};

inline constexpr Setting<uint32_t> kCustomerSubscriptionUpdateIntervalMins{
    "zarnel.customerSubscription.updateIntervalMins", 1};
inline constexpr Setting<int32_t> kDatabasePageSizeThreshold{"zarnel.database.pageSizeThreshold",
                                                             49620};

// No key is compiled in: a deployment supplies it through the settings, and
// provisioning without one fails.
inline constexpr Setting<std::string> kDrmDeviceProvisioningApiKey{
    "zarnel.drm.deviceProvisioningApiKey", ""};
// The deployment's device certificate file, copied into the module's storage
// before every initialisation of the module. None is compiled in: with no
// file named nothing is written and the module asks for provisioning.
inline constexpr Setting<std::string> kDrmDeviceCertificatePath{"zarnel.drm.deviceCertificatePath",
                                                                ""};
inline constexpr Setting<std::string> kDrmDeviceProvisioningUrl{
    "zarnel.drm.deviceProvisioningUrl",
    "https://provisioning.plenkor.invalid/certificateprovisioning/v1/devicecertificates/"
    "create"};
// Minutes.
inline constexpr Setting<uint32_t> kDrmLicenseExpirationLengthMins{
    "zarnel.drm.licenseExpirationLengthMins", 43200};
inline constexpr Setting<uint32_t> kDrmLicenseUpdateIntervalMins{
    "zarnel.drm.licenseUpdateIntervalMins", 1440};

// Per-marketplace service URLs: kEndpointsKeyPrefix + marketplace id + "." +
// service, defaulting to the marketplace's row of the built-in table
// (ServiceEndpoints).
inline constexpr const char* kEndpointsKeyPrefix = "zarnel.endpoints.";
inline constexpr Setting<std::string> kEndpointsKolvastGlobal{
    "zarnel.endpoints.kolvast_global", "https://accounts.global.plenkor.invalid/api/"};

// Target-value prefixes of the service clients; each ends in ".". The
// kolvast prefix serves both the per-marketplace and the global endpoint.
inline constexpr Setting<std::string> kVexlTvnTargetValuePrefix{
    "zarnel.vexl.tvnTargetValuePrefix", "com.tolvane.vexl.VexlServiceExternal."};
inline constexpr Setting<std::string> kBrivoTargetValuePrefix{
    "zarnel.brivo.brivoTargetValuePrefix", "com.tolvane.brivo.BrivoServiceExternal."};
inline constexpr Setting<std::string> kNevrinV2TargetValuePrefix{
    "zarnel.nevrinV2.nevrinV2TargetValuePrefix", "com.tolvane.nevrin.NevrinServiceExternalV2."};
// Overridable like the other six prefixes, under the same naming pattern.
inline constexpr Setting<std::string> kNevrinV3TargetValuePrefix{
    "zarnel.nevrinV3.nevrinV3TargetValuePrefix", "com.tolvane.nevrin.NevrinServiceExternalV3."};
inline constexpr Setting<std::string> kQuolTargetValuePrefix{
    "zarnel.quol.quolTargetValuePrefix",
    "com.tolvane.quolservice.model.client.external.voiceenabled."
    "QuolServiceExternalVoiceEnabledClient."};
inline constexpr Setting<std::string> kKolvastTargetValuePrefix{
    "zarnel.kolvast.kolvastTargetValuePrefix", "com.tolvane.kolvast.KolvastServiceExternal."};
inline constexpr Setting<std::string> kVoskTargetValuePrefix{
    "zarnel.vosk.voskTargetValuePrefix", "com.tolvane.vosk.VoskServiceExternal."};
// Whether the vexl client appends the operation name to the endpoint path.
inline constexpr Setting<bool> kVexlAppendMethodNameToEndpoint{
    "zarnel.vexl.appendMethodNameToEndpoint", true};

// Severity names ("trace" … "fatal"), re-read after "Config.ConfigModified".
inline constexpr Setting<std::string> kLoggingEngineSeverity{"zarnel.logging.engine.severity",
                                                             kDefaultLoggingEngineSeverity};
inline constexpr Setting<std::string> kLoggingFfmpegSeverity{"zarnel.logging.ffmpeg.severity",
                                                             kDefaultLoggingFfmpegSeverity};

// Events per batch. Read as uint16 when the metrics reporter is created and
// as uint32, defaulting to the value in use, when it reads again after
// "Config.ConfigModified" (so 70000 is refused at creation, taken later).
inline constexpr Setting<uint16_t> kMetricsBatchSize{"zarnel.metrics.batchSize", 50};
inline constexpr SettingWithReaderDefault<uint32_t> kMetricsBatchSizeReread{
    "zarnel.metrics.batchSize"};
inline constexpr Setting<uint32_t> kMetricsMaxConsecutiveFailures{
    "zarnel.metrics.maxConsecutiveFailures", 5};
inline constexpr Setting<uint16_t> kMetricsMaxInFlightBatches{"zarnel.metrics.maxInFlightbatches",
                                                              1};
// Read as 300 by default when the reporter is created; again after
// "Config.ConfigModified" with the value in use as default.
inline constexpr Setting<uint16_t> kMetricsTimeOut{"zarnel.metrics.timeOut", 300};
inline constexpr SettingWithReaderDefault<uint16_t> kMetricsTimeOutReread{"zarnel.metrics.timeOut"};
inline constexpr Setting<int32_t> kMetricsTransferSpeedWindowSizeSeconds{
    "zarnel.metrics.transferSpeedWindowSizeSeconds", 60};

inline constexpr Setting<int32_t> kNetworkBodyDataBufferSizeBytes{
    "zarnel.network.bodyDataBufferSizeBytes", 32768};
// The most bytes a response gathered whole in memory may carry (service
// answers, manifests); file downloads stream and are not limited.
inline constexpr Setting<int64_t> kNetworkMaxBufferedBodyBytes{
    "zarnel.network.maxBufferedBodyBytes", 64 * 1024 * 1024};
inline constexpr Setting<int64_t> kNetworkRetryPolicyDownloadMaxTimeMS{
    "zarnel.network.retryPolicy.download.maxTimeMS", 60000};
inline constexpr Setting<int64_t> kNetworkRetryPolicyFailureRetryIntervalMS{
    "zarnel.network.retryPolicy.failure.retryIntervalMS", 3000};
inline constexpr Setting<uint8_t> kNetworkRetryPolicyLiveMaxRetries{
    "zarnel.network.retryPolicy.live.maxRetries", 3};
inline constexpr Setting<int64_t> kNetworkRetryPolicyLiveMaxTimeMS{
    "zarnel.network.retryPolicy.live.maxTimeMS", 30000};
inline constexpr Setting<int64_t> kNetworkRetryPolicyLiveRetryIntervalMS{
    "zarnel.network.retryPolicy.live.retryIntervalMS", 1000};
inline constexpr Setting<uint8_t> kNetworkRetryPolicyPlaybackLicenseMaxRetries{
    "zarnel.network.retryPolicy.playbackLicense.maxRetries", 3};
// Read as double; the reader truncates toward zero to whole milliseconds.
inline constexpr Setting<double> kNetworkRetryPolicyPlaybackLicenseMaxTimeMS{
    "zarnel.network.retryPolicy.playbackLicense.maxTimeMS", 20000.0};
inline constexpr Setting<int64_t> kNetworkRetryPolicyPlaybackLicenseRetryIntervalMS{
    "zarnel.network.retryPolicy.playbackLicense.retryIntervalMS", 3000};
// The longest one licence request may take, waiting for its first byte
// included: a licence server may think for a while before it answers, longer
// than the silence that ends other requests.
inline constexpr Setting<int64_t> kNetworkRetryPolicyPlaybackLicenseRequestTimeoutMS{
    "zarnel.network.retryPolicy.playbackLicense.requestTimeoutMS", 30000};
inline constexpr Setting<uint8_t> kNetworkRetryPolicyStreamingMaxRetries{
    "zarnel.network.retryPolicy.streaming.maxRetries", 3};
// One key, three readers, each with a default of its own. The exponential
// policy reads a double and truncates toward zero, so "1500.9" gives it 1500
// while the two integer readers fall back to their defaults.
inline constexpr Setting<double> kNetworkRetryPolicyStreamingMaxTimeMSOfExponentialRetry{
    "zarnel.network.retryPolicy.streaming.maxTimeMS", 120000.0};
inline constexpr Setting<int64_t> kNetworkRetryPolicyStreamingMaxTimeMSOfStreamingRetry{
    "zarnel.network.retryPolicy.streaming.maxTimeMS", 180000};
inline constexpr Setting<int64_t> kNetworkRetryPolicyStreamingMaxTimeMSOfNetworkFailureRetry{
    "zarnel.network.retryPolicy.streaming.maxTimeMS", 600000};
// The bytes of DASH fragments that whole-file answers cut ahead of their
// loads may hold; past it, further ones are dropped and fetched when asked for.
inline constexpr Setting<int64_t> kDashPrefetchCacheMaxBytes{"zarnel.dash.prefetchCacheMaxBytes",
                                                             268435456};
inline constexpr Setting<int64_t> kNetworkRetryPolicyStreamingRetryIntervalMS{
    "zarnel.network.retryPolicy.streaming.retryIntervalMS", 3000};
// How many "Retry-After" waits one request may take: such a wait is not a
// retry of the back-off, so without this a server could hold a request for ever.
inline constexpr Setting<int32_t> kNetworkRetryPolicyMaxRetryAfterWaits{
    "zarnel.network.retryPolicy.maxRetryAfterWaits", 10};
// The longest one attempt of a request may take, whatever arrives: a small
// answer (manifest, service call, licence) and a media segment. A whole file
// streamed or downloaded has none.
inline constexpr Setting<int64_t> kNetworkRequestDeadlineMS{"zarnel.network.requestDeadlineMS",
                                                            60000};
inline constexpr Setting<int64_t> kNetworkSegmentDeadlineMS{"zarnel.network.segmentDeadlineMS",
                                                            120000};
inline constexpr Setting<int64_t> kNetworkStallTimeoutMS{"zarnel.network.stallTimeoutMS", 90000};
inline constexpr Setting<int32_t> kNetworkTimeoutSeconds{"zarnel.network.timeoutSeconds", 10};

// Host whose address selects the route that the network status examines;
// empty: no name is looked up and a fixed public address selects it.
inline constexpr Setting<std::string> kReachabilityHost{"zarnel.reachability.host", ""};

inline constexpr Setting<int32_t> kRocksdbDatabasesMaxOpenFiles{
    "zarnel.rocksdbDatabases.maxOpenFiles", 80};
// Megabytes; the reader multiplies by 2^20.
inline constexpr Setting<uint32_t> kRocksdbDatabasesMaxWriteSizeMB{
    "zarnel.rocksdbDatabases.maxWriteSizeMB", 64};
inline constexpr Setting<int32_t> kRocksdbDatabasesNumberOfLOGFilesToKeep{
    "zarnel.rocksdbDatabases.numberOfLOGFilesToKeep", 1};
inline constexpr Setting<double> kRocksdbDatabasesPercentFreeSpaceOnDevice{
    "zarnel.rocksdbDatabases.percentFreeSpaceOnDevice", 0.01};
// Megabytes; the reader multiplies by 2^20.
inline constexpr Setting<uint64_t> kRocksdbDatabasesTargetFileSizeBaseMB{
    "zarnel.rocksdbDatabases.targetFileSizeBaseMB", 16};
// "::" is not a separator: this names the member "targetFileSizeMultiplier"
// of a top-level member called "zarnel::rocksdbDatabases".
inline constexpr Setting<int32_t> kRocksdbDatabasesTargetFileSizeMultiplier{
    "zarnel::rocksdbDatabases.targetFileSizeMultiplier", 2};

// Minutes; when present the locator request carries "licenseDurationSecs"
// (the value times 60), when absent that member is left out.
inline constexpr OptionalSetting<uint16_t> kTestDrmLicenseExpirationMins{
    "zarnel.test.drm.licenseExpirationMins", '.'};

inline constexpr Setting<int32_t> kVoskBatchSize{"zarnel.vosk.batchSize", 100};
// Minutes.
inline constexpr Setting<int32_t> kVoskGetEligibilityDelayMinutes{
    "zarnel.vosk.getEligibilityDelayMinutes", 5};
inline constexpr Setting<int32_t> kVoskPeriodicGetEligibilityDelayMinutes{
    "zarnel.vosk.periodicGetEligibilityDelayMinutes", 1440};

}  // namespace settings
}  // namespace plenkor
