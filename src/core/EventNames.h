// The names of the engine's Broker events, one constant each, shared by
// publishers and subscribers; a name is never assembled at run time.
#pragma once

namespace plenkor {
namespace EventNames {

// Holds the event texts as named arrays, because EventDefinition takes its name as a template
// argument and a string literal cannot be one. Being inline, each array has one address in the
// whole program, so files that use the same constant with the same value types get the same
// EventDefinition class. Each text has one dot, and the part before it keeps apart events whose
// endings are alike.
inline constexpr char kAudioDriverAudioFormatChanged[] = "AudioDriver.AudioFormatChanged";
inline constexpr char kAudioDriverAudioSessionInterrupted[] = "AudioDriver.AudioSessionInterrupted";
inline constexpr char kAudioDriverAudioVolumeChanged[] = "AudioDriver.AudioVolumeChanged";
inline constexpr char kAudioDriverAudioDeviceLost[] = "AudioDriver.AudioDeviceLost";
inline constexpr char kAudioPipelineAudioAttributesChangedMidPlayback[] =
    "AudioPipeline.AudioAttributesChangedMidPlayback";
inline constexpr char kAudioPipelineBassGainChanged[] = "AudioPipeline.BassGainChanged";
// Differs from "FrameQueue.TrackChanged" in both halves of the text, so one constant cannot stand
// in for the other.
inline constexpr char kAudioPipelineCurrentTrackChanged[] = "AudioPipeline.CurrentTrackChanged";
inline constexpr char kAudioPipelineEqualizerSettingsChanged[] =
    "AudioPipeline.EqualizerSettingsChanged";
inline constexpr char kAudioPipelineInitialPlayStall[] = "AudioPipeline.InitialPlayStall";
inline constexpr char kAudioPipelinePause[] = "AudioPipeline.Pause";
inline constexpr char kAudioPipelinePlay[] = "AudioPipeline.Play";
inline constexpr char kAudioPipelineResetFinished[] = "AudioPipeline.ResetFinished";
inline constexpr char kAudioPipelineResume[] = "AudioPipeline.Resume";
// This text is also the start of "AudioPipeline.SeekFailed", so a plain text search for it finds
// both events.
inline constexpr char kAudioPipelineSeek[] = "AudioPipeline.Seek";
inline constexpr char kAudioPipelineSeekFailed[] = "AudioPipeline.SeekFailed";
inline constexpr char kAudioPipelineSkipToNext[] = "AudioPipeline.SkipToNext";
inline constexpr char kAudioPipelineStallBegin[] = "AudioPipeline.StallBegin";
inline constexpr char kAudioPipelineStallEnd[] = "AudioPipeline.StallEnd";
inline constexpr char kAudioPipelineStreamingStatusChanged[] =
    "AudioPipeline.StreamingStatusChanged";
inline constexpr char kAudioPipelineTrackInitFailed[] = "AudioPipeline.TrackInitFailed";
// Leaving AudioPipeline out of the constant gives kTrackPlaybackFailed, which also compiles but
// names "Track.PlaybackFailed".
inline constexpr char kAudioPipelineTrackPlaybackFailed[] = "AudioPipeline.TrackPlaybackFailed";
inline constexpr char kAudioPipelineTrebleGainChanged[] = "AudioPipeline.TrebleGainChanged";
inline constexpr char kAudioPipelineUserStopCurrentPlayRequestedTrack[] =
    "AudioPipeline.UserStopCurrentPlayRequestedTrack";
inline constexpr char kAuthenticatorAuthenticationConfigured[] =
    "Authenticator.AuthenticationConfigured";
// Config appears twice because the constant is k followed by the text without its dot: the first
// is the prefix, the second starts the event's own part.
inline constexpr char kConfigConfigModified[] = "Config.ConfigModified";
inline constexpr char kConfigDownloadCoordinatorConfigSetEvent[] =
    "Config.DownloadCoordinatorConfigSetEvent";
inline constexpr char kDASHFragmentLoaderEventMessage[] = "DASHFragmentLoader.EventMessage";
inline constexpr char kDASHManifestZELNSubstituted[] = "DASHManifest.ZELNSubstituted";
inline constexpr char kFragmentBufferSizeChanged[] = "FragmentBuffer.SizeChanged";
// The prefix is "FragmentLoader", not the "DASHFragmentLoader" of the event message above.
inline constexpr char kFragmentLoaderOnComplete[] = "FragmentLoader.OnComplete";
inline constexpr char kFrameQueuePlaybackResumed[] = "FrameQueue.PlaybackResumed";
inline constexpr char kFrameQueueSeekFinished[] = "FrameQueue.SeekFinished";
inline constexpr char kFrameQueueTrackChanged[] = "FrameQueue.TrackChanged";
inline constexpr char kMetricsAggregatorLocalPlaybackFinished[] =
    "MetricsAggregator.LocalPlaybackFinished";
inline constexpr char kMetricsAggregatorPlaybackTerminated[] =
    "MetricsAggregator.PlaybackTerminated";
inline constexpr char kMetricsAggregatorStreamingInitFailed[] =
    "MetricsAggregator.StreamingInitFailed";
inline constexpr char kMetricsAggregatorStreamingInitiated[] =
    "MetricsAggregator.StreamingInitiated";
inline constexpr char kMetricsAggregatorStreamingRequiredRebuffering[] =
    "MetricsAggregator.StreamingRequiredRebuffering";
inline constexpr char kMetricsAggregatorTrackPlayedLocally[] =
    "MetricsAggregator.TrackPlayedLocally";
inline constexpr char kMetricsAggregatorTrackStreamed[] = "MetricsAggregator.TrackStreamed";
inline constexpr char kNetworkFailureRetryPolicyNetworkRestored[] =
    "NetworkFailureRetryPolicy.NetworkRestored";
// Here the text itself has a k after the dot, which the constant's name does not show. A text
// rebuilt from the constant's name, "NetworkStallMonitor.NetworkRestored", would be a different
// event name.
inline constexpr char kNetworkStallMonitorNetworkRestored[] =
    "NetworkStallMonitor.kNetworkRestored";
// Has the same extra k after the dot as the name above.
inline constexpr char kNetworkStallMonitorNetworkStallTimeout[] =
    "NetworkStallMonitor.kNetworkStallTimeout";
inline constexpr char kNetworkStatusNetworkSourceChanged[] = "NetworkStatus.NetworkSourceChanged";
inline constexpr char kPlayQueueOfflineModeChanged[] = "PlayQueue.OfflineModeChanged";
inline constexpr char kPlayQueueStreamOnWifiOnlyChanged[] = "PlayQueue.StreamOnWifiOnlyChanged";
inline constexpr char kTrackAudioAttributesChanged[] = "Track.AudioAttributesChanged";
inline constexpr char kTrackFragmentChanged[] = "Track.FragmentChanged";
inline constexpr char kTrackLiveStreamUpdated[] = "Track.LiveStreamUpdated";
inline constexpr char kTrackPlaybackFailed[] = "Track.PlaybackFailed";
// With the value types int64_t and bool, as in the example in EventDefinition.h, publish(0, true)
// converts the 0 to int64_t before it is added. The any_cast in read() needs that, as it accepts
// only the exact type.
inline constexpr char kTrackSeekFinished[] = "Track.SeekFinished";
inline constexpr char kTrackComponentFetchResultsPublishResultsEvent[] =
    "TrackComponentFetchResults.PublishResultsEvent";
inline constexpr char kTrackManifestRefresh[] = "TrackManifest.Refresh";
inline constexpr char kTrackPrefetcherBufferedDurationReduced[] =
    "TrackPrefetcher.BufferedDurationReduced";
inline constexpr char kTrackPrefetcherBufferedToEnd[] = "TrackPrefetcher.BufferedToEnd";
// A new constant needs a text that no other has. Two constants with equal text are still different
// template arguments, so they would make two EventDefinition classes for one event name, and the
// compiler could not notice if their value types differed.
inline constexpr char kTrackPrefetcherReadyForNext[] = "TrackPrefetcher.ReadyForNext";

}  // namespace EventNames
}  // namespace plenkor
