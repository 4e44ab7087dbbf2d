/*
 * Feeds the metrics aggregator made-up playback events at chosen times and checks the records it
 * publishes. A typical test announces a play request, makes the track current and reports the
 * first audio, then adds stalls, seeks, pauses or track changes and reads the records back in the
 * order they were published. Delays and lengths come from the event times, not from real waiting,
 * so the expected numbers are plain differences of the millisecond arguments. Track sequence ids
 * tie the events to a track, and 0 stands for no track in a frame queue change. Records accumulate
 * within a test, so tests that loop over cases compare against an earlier count or look at the
 * newest record.
 */
#include "AggregatorFixture.h"

#include "audio/FrameQueueEvents.h"
#include "core/Clock.h"
#include "core/Error.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "metrics/TrackComponentFetchResults.h"
#include "metrics/TrackComponentFetchResultsEvent.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"
#include "tracks/Track.h"
#include "tracks/TrackConfig.h"
#include "tracks/TrackFragmentChangedEvent.h"
#include "tracks/ZelnSubstitutedEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using test::attribute;

constexpr char kInitiated[] = "MetricsAggregator.StreamingInitiated";
// Published when a streamed track is done, after its termination; a pause alone does not produce
// it.
constexpr char kStreamed[] = "MetricsAggregator.TrackStreamed";
constexpr char kLocalFinished[] = "MetricsAggregator.LocalPlaybackFinished";
constexpr char kPlayedLocally[] = "MetricsAggregator.TrackPlayedLocally";
constexpr char kInitFailed[] = "MetricsAggregator.StreamingInitFailed";
// Closes one stretch of playback. A track that is paused, resumed and paused again gets two of
// these, so it is no sign that the track itself is done.
constexpr char kTerminated[] = "MetricsAggregator.PlaybackTerminated";
constexpr char kRebuffering[] = "MetricsAggregator.StreamingRequiredRebuffering";

// Adds nothing to the shared fixture; it gives the suite its own name for TEST_F.
class MetricsAggregatorTest : public test::AggregatorFixture {};

// Keeps the publishing order, so a comparison with its result checks order and count as well as
// names. Tests make that comparison with ASSERT_EQ before indexing into the events, because a
// fatal failure stops them from reading past the end.
std::vector<std::string> namesOf(const std::vector<test::Published>& events) {
  std::vector<std::string> names;
  for (const test::Published& event : events) names.push_back(event.name);
  return names;
}

TEST_F(MetricsAggregatorTest, InitialDelayRunsFromThePlayRequestToTheFirstAudio) {
  const TrackURI uri("zeln://B000001");
  // Read before the events are sent, so that the record's wall time can be bracketed between this
  // value and a later reading.
  const int64_t before = systemClock().wallMillis();
  start(uri, 10000, 10850);

  const std::vector<test::Published> events = published();
  ASSERT_EQ(namesOf(events), std::vector<std::string>{kInitiated});
  EXPECT_EQ(events[0].id, uri.getSequenceId());
  const MTSAttributes& record = events[0].attributes;
  EXPECT_GE(record.recordTime, before);
  EXPECT_LE(record.recordTime, systemClock().wallMillis());
  EXPECT_FALSE(record.localPlayback);
  EXPECT_EQ(record.durationMs, 0);
  EXPECT_EQ(record.duration2, 0);
  EXPECT_EQ(record.duration3, 0);
  // The play request is at 10000 and the first audio at 10850, which gives 850 ms.
  EXPECT_EQ(record.ipd, 850);
  EXPECT_EQ(record.rebufferingCount, 0);
  EXPECT_EQ(record.bufferState, "NONE");
  EXPECT_FALSE(record.terminationLabel);
  EXPECT_FALSE(record.initFailureStatus);
  EXPECT_EQ(record.initiationLabel, "userStart");
  EXPECT_EQ(record.streamType, "DORVA_TOLMIR");
  EXPECT_EQ(record.transferSpeed, 0);
  EXPECT_EQ(record.networkType, "WIFI");
  // No fragment has reported its quality yet, hence Unknown; the Auto suffix marks a track that is
  // not set to a fixed bitrate.
  EXPECT_EQ(record.qualityLabel, "UnknownAuto");
  EXPECT_EQ(record.eventTotal, 0);
  EXPECT_EQ(record.eventPercent, 0.0);
  EXPECT_EQ(record.productTag, "ZARNEL");
  EXPECT_FALSE(record.cacheStatusSummary);
  EXPECT_FALSE(record.cdnType);
  EXPECT_FALSE(record.substituteZeln);
}

TEST_F(MetricsAggregatorTest, FirstTrackWithoutPlayRequestWarnsAndStillStarts) {
  // Has to exist before the events are sent, since the warning is logged while they are handled.
  LogCapture capture;
  const TrackURI uri("dashurl://host/manifest.mpd");
  makeCurrent(uri);
  // There is no play request to measure from, so the delay falls back to 0 rather than to the 500
  // of the first audio.
  frameQueueChange(500, 0, 0, uri.getSequenceId());

  const MTSAttributes record = only(kInitiated);
  EXPECT_EQ(record.ipd, 0);
  EXPECT_EQ(record.streamType, "DASH");
  EXPECT_EQ(capture
                .containing("No play initiated time recorded for track: " +
                            std::to_string(uri.getSequenceId()))
                .size(),
            1u);
}

TEST_F(MetricsAggregatorTest, NegativeDelayCountsAsZeroAndIsReported) {
  LogCapture capture;
  const TrackURI uri("zeln://B000002");
  // The audio is stamped before its own request: 4000 - 5000 = -1000. The record gets 0, while the
  // raw value survives in the log line and both times go to the reporter.
  start(uri, 5000, 4000);

  EXPECT_EQ(only(kInitiated).ipd, 0);
  const auto lines = capture.containing("Get Negative IPD with value: -1000");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].message.find(", the event start time is: " + std::to_string(millisOf(at(5000))) +
                            ", the event end time is: " + std::to_string(millisOf(at(4000))) +
                            ", current time is: "),
      std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("; From the function : onTrackChangedTrackInit"),
            std::string::npos);
  const auto reported = mReporter->named("PlenkorNegativeIPDEvent");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(attribute(reported[0], "flexStr1"), "onTrackChangedTrackInit");
  // The start time goes in the first number and the end time in the second, unclamped, so the
  // negative difference can still be worked out from the report.
  EXPECT_EQ(attribute(reported[0], "flexNum1"), std::to_string(millisOf(at(5000))));
  EXPECT_EQ(attribute(reported[0], "flexNum2"), std::to_string(millisOf(at(4000))));
}

TEST_F(MetricsAggregatorTest, FollowingTrackStartsWithoutDelayAndASkippedToTrackWithOne) {
  const TrackURI first("zeln://A");
  const TrackURI second("zeln://B");
  const TrackURI third("hlsurl://host/C.m3u8");
  start(first, 0, 1000);

  // The second follows the first at its end: 61,999 ms of playback, 61,001 ms played.
  makeCurrent(second, first.getSequenceId());
  // The arguments are the time of the change, the track that ended, the milliseconds played of it
  // and the track that begins.
  frameQueueChange(62999, first.getSequenceId(), 61001, second.getSequenceId());

  // The user skips from the second to the third; its audio starts 400 ms later.
  AudioPipelineSkipToNextEvent::publish(at(70000), second.getSequenceId(), 180000);
  makeCurrent(third, second.getSequenceId());
  frameQueueChange(70400, second.getSequenceId(), 7000, third.getSequenceId());

  const std::vector<test::Published> events = published();
  // At a change the new track's start is published before the old track's termination and streamed
  // record, so the indexes below alternate between tracks. The third track is still playing and
  // has only its start.
  ASSERT_EQ(namesOf(events),
            (std::vector<std::string>{kInitiated, kInitiated, kTerminated, kStreamed, kInitiated,
                                      kTerminated, kStreamed}));
  const MTSAttributes& secondStart = events[1].attributes;
  EXPECT_EQ(events[1].id, second.getSequenceId());
  EXPECT_EQ(secondStart.initiationLabel, "trackFinished");
  // No user action preceded this start; the track simply followed on, so there is no request to
  // measure a delay from.
  EXPECT_EQ(secondStart.ipd, 0);

  const MTSAttributes& firstEnd = events[2].attributes;
  EXPECT_EQ(events[2].id, first.getSequenceId());
  EXPECT_EQ(firstEnd.terminationLabel, std::string("trackFinished"));
  // The two lengths round differently. The time between first audio and change, 62999 - 1000 =
  // 61999 ms, is cut down to 61 seconds, while the 61001 ms actually played are rounded up to 62
  // in the streamed record.
  EXPECT_EQ(firstEnd.duration2, 61);
  EXPECT_EQ(firstEnd.ipd, 1000);
  EXPECT_FALSE(firstEnd.transferSpeed);
  EXPECT_EQ(events[3].attributes.duration3, 62);
  EXPECT_FALSE(events[3].attributes.localPlayback);

  const MTSAttributes& thirdStart = events[4].attributes;
  EXPECT_EQ(events[4].id, third.getSequenceId());
  EXPECT_EQ(thirdStart.initiationLabel, "userNext");
  // The skip acts as the play request for the next track: 70400 - 70000 = 400. It also supplies
  // the userNext label for this start and for the end of the second track.
  EXPECT_EQ(thirdStart.ipd, 400);
  EXPECT_EQ(thirdStart.streamType, "HLS");
  EXPECT_EQ(events[5].attributes.terminationLabel, std::string("userNext"));
  EXPECT_EQ(events[5].id, second.getSequenceId());

  // Each termination first reports the delay with the stream type.
  const auto ipdEvents = mReporter->named("PlenkorZarnelIPDEvent");
  ASSERT_EQ(ipdEvents.size(), 2u);
  EXPECT_EQ(attribute(ipdEvents[0], "flexNum1"), "1000");
  EXPECT_EQ(attribute(ipdEvents[0], "flexStr1"), "DORVA_TOLMIR");
}

TEST_F(MetricsAggregatorTest, StallAtTheStartSetsTheDelayInsteadOfCountingAsRebuffering) {
  const TrackURI uri("zeln://S");
  const int32_t id = uri.getSequenceId();
  start(uri, 0, 500);
  // Position 0 is what makes this a stall at the start; the same events at a later position count
  // as rebuffering.
  AudioPipelineStallBeginEvent::publish(id, 0, at(1000), true);
  AudioPipelineStallEndEvent::publish(id, 200000, "PARTIAL", at(1800));
  // The start record was already published at the first audio, so a termination is needed to show
  // the changed delay.
  pause(id, 5000, AudioPipeline::kUserPaused, 9000);

  const std::vector<test::Published> events = published();
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{kInitiated, kTerminated}));
  // The stall's length, 1800 - 1000 = 800, replaces the 500 ms measured between request and first
  // audio.
  EXPECT_EQ(events[1].attributes.ipd, 800);
  EXPECT_EQ(events[1].attributes.rebufferingCount, 0);
  EXPECT_EQ(events[1].attributes.bufferState, "PARTIAL");
  EXPECT_EQ(events[1].attributes.terminationLabel, std::string("userStop"));
}

TEST_F(MetricsAggregatorTest, StallsDuringPlaybackAreRebufferingUnlessTheyBeginInASeek) {
  const TrackURI uri("zeln://R");
  const int32_t id = uri.getSequenceId();
  // Seek events carry the track itself and not an id. Creating it from the same URI object lets
  // the aggregator match it to the state started under that id.
  const Track::Ptr track = Track::create(uri, TrackConfig());
  start(uri, 0, 100);

  AudioPipelineStallBeginEvent::publish(id, 30000, at(40000), true);
  AudioPipelineStallEndEvent::publish(id, 200000, "PARTIAL", at(42500));
  AudioPipelineStallBeginEvent::publish(id, 50000, at(60000), true);
  AudioPipelineStallEndEvent::publish(id, 200000, "PARTIAL", at(60100));

  // A stall that begins while a seek is pending is part of the seek.
  AudioPipelineSeekEvent::publish(track, 55000, at(61000));
  AudioPipelineStallBeginEvent::publish(id, 90000, at(61100), true);
  AudioPipelineStallEndEvent::publish(id, 200000, "PARTIAL", at(63000));

  const std::vector<test::Published> events = published();
  ASSERT_EQ(namesOf(events),
            (std::vector<std::string>{kInitiated, kRebuffering, kRebuffering, kTerminated}));
  const MTSAttributes& firstStall = events[1].attributes;
  // From 40000 to 42500 is 2500 ms. The total is the playback position at which the stall began,
  // and the percentage sets it against the 200000 given at the stall's end: 30000 / 200000 = 15%.
  EXPECT_EQ(firstStall.durationMs, 2500);
  EXPECT_EQ(firstStall.eventTotal, 30000);
  EXPECT_DOUBLE_EQ(firstStall.eventPercent, 15.0);
  // A rebuffering record counts the stalls before it and not itself, so the first says 0 and the
  // second says 1. The termination then gives the full count of 2, which leaves out the stall
  // inside the seek.
  EXPECT_EQ(firstStall.rebufferingCount, 0);
  EXPECT_EQ(firstStall.bufferState, "PARTIAL");
  EXPECT_FALSE(firstStall.transferSpeed);
  EXPECT_EQ(events[2].attributes.durationMs, 100);
  EXPECT_EQ(events[2].attributes.rebufferingCount, 1);

  // The seek closes the stretch of playback.
  const MTSAttributes& seek = events[3].attributes;
  EXPECT_EQ(seek.terminationLabel, std::string("trackScrub"));
  EXPECT_EQ(seek.rebufferingCount, 2);
  // Counted from the first audio at 100 to the seek at 61000: 60900 ms, cut down to 60 seconds.
  // The time spent in stalls is not taken off.
  EXPECT_EQ(seek.duration2, 60);
}

TEST_F(MetricsAggregatorTest, PauseCutsAStallShortAndASecondPauseReportsNothing) {
  const TrackURI uri("zeln://P");
  const int32_t id = uri.getSequenceId();
  const Track::Ptr track = Track::create(uri, TrackConfig());
  start(uri, 0, 100);
  // This stall never gets an end event; the pause has to close it.
  AudioPipelineStallBeginEvent::publish(id, 30000, at(40000), true);
  pause(id, 30000, AudioPipeline::kUserPaused, 41000, track);
  // The first pause already closed the stretch, so this one must add neither a termination nor
  // another rebuffering record.
  pause(id, 30000, AudioPipeline::kUserPaused, 42000, track);

  // Back after an interruption of the audio session, then interrupted again.
  AudioPipelineResumeEvent::publish(id, 30000, false, AudioPipeline::kSessionRestored);
  pause(id, 31000, AudioPipeline::kSessionInterrupted, 50000, track);

  const std::vector<test::Published> events = published();
  ASSERT_EQ(namesOf(events),
            (std::vector<std::string>{kInitiated, kRebuffering, kTerminated, kTerminated}));
  // The pause at 41000 ends the stall begun at 40000. Its record comes before the termination, so
  // the stall is already included in the termination's count.
  EXPECT_EQ(events[1].attributes.durationMs, 1000);
  EXPECT_EQ(events[2].attributes.terminationLabel, std::string("userStop"));
  EXPECT_EQ(events[2].attributes.rebufferingCount, 1);
  EXPECT_EQ(events[3].attributes.terminationLabel, std::string("systemStop"));
  EXPECT_EQ(events[3].attributes.initiationLabel, "systemStart");
  // The resume opened a new stretch with its own start label and a fresh count; the stall from
  // before the pause is not carried over.
  EXPECT_EQ(events[3].attributes.rebufferingCount, 0);
}

TEST_F(MetricsAggregatorTest, APauseBeforeTheFirstAudioCountsFromThePlayRequest) {
  const TrackURI plain("zeln://EarlyPause");
  // The sequence stops short of a frame queue change, so no audio start exists when the pause
  // arrives.
  play(plain, 10000);
  makeCurrent(plain);
  pause(plain.getSequenceId(), 0, AudioPipeline::kUserPaused, 13500);

  // A stall at the start moves the delay's origin, not the stretch's.
  const TrackURI stalled("zeln://EarlyPauseAfterStall");
  play(stalled, 20000);
  makeCurrent(stalled, plain.getSequenceId());
  AudioPipelineStallBeginEvent::publish(stalled.getSequenceId(), 0, at(21000), true);
  pause(stalled.getSequenceId(), 0, AudioPipeline::kUserPaused, 25200);

  const std::vector<test::Published> ended = published(kTerminated);
  ASSERT_EQ(ended.size(), 2u);
  // Without audio the stretch begins at the request: 13500 - 10000 = 3500 ms, cut down to 3
  // seconds.
  EXPECT_EQ(ended[0].attributes.duration2, 3);
  // Counting from the request at 20000 gives 5200 ms and so 5. Had the stall at 21000 moved the
  // stretch's origin too, 4200 ms would give 4.
  EXPECT_EQ(ended[1].attributes.duration2, 5);
}

TEST_F(MetricsAggregatorTest, TrackStateIsReadWithoutRacingTheMainThread) {
  // The pipeline's thread keeps working on the track while the callback
  // pool handles events that carry it.
  const TrackURI uri("zeln://Shared");
  const int32_t id = uri.getSequenceId();
  const Track::Ptr track = Track::create(uri, TrackConfig());
  start(uri, 0, 100);
  // Atomic because the main test thread writes it while the owner thread polls it; a plain bool
  // would be a data race of the test's own.
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    while (!stop.load()) {
      track->setComponents(nullptr);
      track->isInitialized();
    }
  });
  // Each round seeks, pauses and resumes, so handlers that receive the track keep running while
  // the other thread changes its components. The repetition gives the two threads many chances to
  // overlap, which is what a race detector needs.
  for (int i = 0; i < 50; ++i) {
    AudioPipelineSeekEvent::publish(track, 1000 * i, at(200 + i));
    pause(id, 1000 * i, AudioPipeline::kUserPaused, 300 + i, track);
    AudioPipelineResumeEvent::publish(id, 1000 * i, false, AudioPipeline::kUserRequested);
  }
  // The order matters: the owner thread must still be busy while the queued events are handled, so
  // it is stopped only afterwards.
  settle();
  stop.store(true);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  owner.join();
  const std::vector<test::Published> ended = published(kTerminated);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().attributes.bufferState, "NONE");
}

TEST_F(MetricsAggregatorTest, LocalTracksReportOnlyTheirEnd) {
  struct Case {
    std::string uri;
    std::string endEvent;
  };
  for (const Case& c : {Case{"file:///music/a%20b.m4a", kLocalFinished},
                        Case{"zeln_downloaded://B0D", kPlayedLocally}}) {
    SCOPED_TRACE(c.uri);
    // Records from the previous case are still in the list; this count is used to cut them off
    // below.
    const size_t earlier = published().size();
    const TrackURI uri(c.uri);
    const int32_t id = uri.getSequenceId();
    start(uri, 0, 300);
    AudioPipelineStallBeginEvent::publish(id, 10000, at(20000), false);
    AudioPipelineStallEndEvent::publish(id, 200000, "PARTIAL", at(21000));
    // Left open on purpose, so that the end of the track has to deal with an unfinished stall; for
    // a local track even that yields no rebuffering record.
    AudioPipelineStallBeginEvent::publish(id, 15000, at(25000), false);
    frameQueueChange(200000, id, 199700, 0);

    std::vector<test::Published> events = published();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(earlier));
    // Neither a start nor a rebuffering record appears, although the track was started and stalled
    // twice. The last name depends on the kind of local track.
    ASSERT_EQ(namesOf(events), (std::vector<std::string>{kTerminated, c.endEvent}));
    const MTSAttributes& end = events[1].attributes;
    EXPECT_TRUE(end.localPlayback);
    EXPECT_EQ(end.networkType, "LOCAL");
    EXPECT_EQ(end.qualityLabel, "Unknown");
    // The 199700 ms played are rounded up to 200 seconds.
    EXPECT_EQ(end.duration3, 200);
    EXPECT_EQ(end.rebufferingCount, 0);
  }
}

// A short track can be reached by the frame queue before the pipeline makes
// it current: its kind comes with the current-track event, and only a stream
// announces its start, once, with the delay measured when its audio began.
TEST_F(MetricsAggregatorTest, ATrackReachedBeforeItIsCurrentIsAnnouncedOnlyWhenItIsAStream) {
  const struct {
    const char* uri;
    bool stream;
  } cases[] = {
      {"file:///music/short.flac", false},
      {"zeln_downloaded://B0SHORT", false},
      {"dashurl://cdn.example/short.mpd", true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.uri);
    const TrackURI first("file:///music/first.flac");
    const TrackURI uri(each.uri);
    // A local file as the predecessor adds no start record of its own, so a change in the count
    // can come only from the track under test.
    start(first, 0, 100);
    const size_t earlier = published(kInitiated).size();
    play(uri, 1000);
    // The frame queue moves on to the track, then it becomes current.
    frameQueueChange(1250, first.getSequenceId(), 1150, uri.getSequenceId());
    // The kind of track is not known yet, so even a stream must stay unannounced here.
    ASSERT_EQ(published(kInitiated).size(), earlier);
    makeCurrent(uri, first.getSequenceId());
    const std::vector<test::Published> initiated = published(kInitiated);
    ASSERT_EQ(initiated.size(), earlier + (each.stream ? 1u : 0u));
    if (each.stream) {
      EXPECT_EQ(initiated.back().id, uri.getSequenceId());
    }
    // Ends the track after it has been announced, to show that a later frame queue change does not
    // announce it a second time.
    frameQueueChange(2250, uri.getSequenceId(), 1000, 0);
    EXPECT_EQ(published(kInitiated).size(), earlier + (each.stream ? 1u : 0u));
  }
}

TEST_F(MetricsAggregatorTest, FetchResultsSummariseTheCacheAndKeepTheFirstCdn) {
  // Maps a host suffix to a label. The host's first part is appended to it, so
  // node1.cdn.example.invalid becomes EDGECO-node1.
  test::ScopedSettings settings(R"({"zarnel": {"cdnHosts": {"cdn.example.invalid": "EDGECO"}}})");
  // Builds one fetch result from a cache header and a host. A null cache value leaves the header
  // out altogether, which is a different case from a header whose text is not recognised.
  auto result = [](const char* cache, const char* host) {
    TrackComponentFetchResults results;
    Http::HeaderMap headers;
    if (cache != nullptr) headers.emplace("X-Cache", cache);
    results.setCacheStatusFromHeaders(headers);
    results.setCdnTypeFromUri(URI(std::string("https://") + host + "/f.mp4"));
    return results;
  };
  const auto hit = result("TCP_HIT", "node1.cdn.example.invalid");
  const auto miss = result("TCP_MISS", "node2.cdn.example.invalid");
  const auto none = result("whatever", "node3.cdn.example.invalid");
  const auto unknown = result(nullptr, "node4.cdn.example.invalid");
  struct Case {
    std::vector<TrackComponentFetchResults> results;
    const char* summary;
  };
  // Hits alone give FULL, misses alone NONE and a mix PARTIAL. Order matters when a status is
  // unrecognised: after a hit it leaves FULL standing, but a hit that follows it gives only
  // PARTIAL. A result without the header does not alter an earlier miss.
  const Case cases[] = {
      {{hit, hit}, "FULL"},      {{hit, miss}, "PARTIAL"}, {{miss, miss}, "NONE"},
      {{none}, "UNKNOWN"},       {{none, hit}, "PARTIAL"}, {{none, none}, "UNKNOWN"},
      {{miss, unknown}, "NONE"}, {{hit, none}, "FULL"},
  };
  for (const Case& c : cases) {
    const TrackURI uri("zeln://F");
    for (const TrackComponentFetchResults& results : c.results) {
      // Published before the track is started, so the aggregator has to keep results for an id it
      // has not yet seen play.
      TrackComponentFetchResultsEvent::publish(at(0), uri.getSequenceId(), results);
    }
    start(uri, 0, 10);
    const std::vector<test::Published> events = published();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().attributes.cacheStatusSummary, std::string(c.summary)) << c.summary;
    // Every result uses a different node, so this fails if a later fetch replaces the first one's
    // label.
    EXPECT_EQ(events.back().attributes.cdnType, c.results.front().getCdnType());
  }
  EXPECT_EQ(hit.getCdnType(), "EDGECO-node1");
}

TEST_F(MetricsAggregatorTest, TransferSpeedAveragesTheWindowAndIsAbsentWithoutSamples) {
  const TrackURI uri("zeln://T");
  const int32_t id = uri.getSequenceId();
  start(uri, 0, 10);
  const auto now = MonotonicClock::Clock::now();
  // Far outside the 60 s window: dropped when the next sample arrives.
  FragmentLoaderCompleteEvent::publish(now - std::chrono::minutes(10), 1, 1);
  FragmentLoaderCompleteEvent::publish(now, 500, 1000000);
  FragmentLoaderCompleteEvent::publish(now, 1500, 1000000);
  // A sample with no elapsed time must be left out; counting its amount would raise the average to
  // 3500000.
  FragmentLoaderCompleteEvent::publish(now, 0, 5000000);
  pause(id, 5000, AudioPipeline::kUserPaused, 6000);
  // The stretch that ended took its samples with it.
  AudioPipelineResumeEvent::publish(id, 5000, false, AudioPipeline::kUserRequested);
  pause(id, 6000, AudioPipeline::kUserPaused, 7000);

  const std::vector<test::Published> events = published(kTerminated);
  ASSERT_EQ(events.size(), 2u);
  // Totals are divided, not single speeds averaged: (1000000 + 1000000) / (500 + 1500) = 1000,
  // times 1000 gives 1000000. The mean of the two separate speeds would be about 1333333.
  EXPECT_EQ(events[0].attributes.transferSpeed, 1000000);
  EXPECT_FALSE(events[1].attributes.transferSpeed);
  EXPECT_EQ(events[1].attributes.initiationLabel, "userStart");
}

TEST_F(MetricsAggregatorTest, InitFailureReportsTheServiceStatusAndNoTermination) {
  const TrackURI uri("zeln://X");
  play(uri, 0);
  makeCurrent(uri);
  // Sent before any audio, so the failure record stands in place of both the start record and the
  // termination.
  AudioPipelineTrackInitFailedEvent::publish(TrackKey(uri), Error(Error::kContentNotFound), "error",
                                             at(100));
  const std::vector<test::Published> events = published();
  ASSERT_EQ(namesOf(events), std::vector<std::string>{kInitFailed});
  EXPECT_EQ(events[0].attributes.terminationLabel, std::string("error"));
  EXPECT_EQ(events[0].attributes.initFailureStatus,
            std::string("VALIDATION_ERROR, CONTENT_NOT_FOUND"));
  // The delay report accompanies a termination, and a failed start has none.
  EXPECT_TRUE(mReporter->named("PlenkorZarnelIPDEvent").empty());

  // A local file that fails reports nothing to the streaming metrics.
  const TrackURI local("file:///missing.flac");
  makeCurrent(local);
  AudioPipelineTrackInitFailedEvent::publish(TrackKey(local), Error(Error::kFileOpenFailed),
                                             "error", at(200));
  // Still the one record from the stream's failure above.
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(MetricsAggregatorTest, ATrackSkippedToThatResumesBeforeItsChangeIsToldIsNoFault) {
  const TrackURI first("zeln://S1");
  const TrackURI second("zeln://S2");
  start(first, 0, 1000);
  // Created after the first track has started, so only messages from the skip onwards are checked.
  LogCapture capture;
  AudioPipelineSkipToNextEvent::publish(at(20000), first.getSequenceId(), 180000);
  makeCurrent(second, first.getSequenceId());
  // The flushed frame queue resumes with the new track before it tells the change.
  FrameQueuePlaybackResumedEvent::publish(at(20300), second.getSequenceId());
  frameQueueChange(20400, first.getSequenceId(), 19000, second.getSequenceId());

  EXPECT_TRUE(capture.containing("No play initiated time recorded").empty());
  for (const CapturedRecord& record : capture.records()) {
    // Levels are compared as numbers, with Warning as the lowest one not allowed here.
    EXPECT_LT(static_cast<int>(record.level), static_cast<int>(PlayerLogLevel::Warning))
        << record.message;
  }
  bool found = false;
  for (const test::Published& event : published()) {
    if (event.id != second.getSequenceId() || event.name != kInitiated) continue;
    found = true;
    EXPECT_EQ(event.attributes.initiationLabel, "userNext");
    // Measured from the skip at 20000 to the change at 20400. Taking the early resume at 20300 as
    // the start of audio would give 300.
    EXPECT_EQ(event.attributes.ipd, 400);
  }
  EXPECT_TRUE(found);
}

TEST_F(MetricsAggregatorTest, ResumeWithoutPlayRequestKeepsTheDelay) {
  LogCapture capture;
  const TrackURI uri("zeln://Q");
  const int32_t id = uri.getSequenceId();
  makeCurrent(uri);
  // The seek's begin and end times supply the delay, 1300 - 1000 = 300, for a track that was never
  // requested or started.
  FrameQueueSeekFinishedEvent::publish(at(1000), at(1300), id, 20000);
  // With no play request to measure from, the resume warns and keeps the earlier delay, but it
  // does open the stretch: 9000 - 5000 = 4000 ms, which gives the 4 seconds below.
  FrameQueuePlaybackResumedEvent::publish(at(5000), id);
  pause(id, 20000, AudioPipeline::kUserPaused, 9000);

  const MTSAttributes record = only(kTerminated);
  EXPECT_EQ(record.ipd, 300);
  EXPECT_EQ(record.duration2, 4);
  EXPECT_EQ(
      capture.containing("No play initiated time recorded for track: " + std::to_string(id)).size(),
      1u);
  EXPECT_TRUE(mReporter->named("PlenkorNegativeIPDEvent").empty());
}

TEST_F(MetricsAggregatorTest, LiveTrackRestartsStreamingOnResume) {
  const TrackURI uri("liveurl://station/live.mpd");
  play(uri, 0);
  makeCurrent(uri);
  // For a live track the resume alone is enough to publish a start; no frame queue change is sent.
  // The delay still runs from the play request at 0 to 700.
  FrameQueuePlaybackResumedEvent::publish(at(700), uri.getSequenceId());
  const MTSAttributes record = only(kInitiated);
  EXPECT_EQ(record.ipd, 700);
  EXPECT_EQ(record.streamType, "DASH");
}

TEST_F(MetricsAggregatorTest, EventsForUnknownTracksChangeNothing) {
  // Declared before the level is changed so that it can put back the level that was in force.
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture capture;
  pause(424242, 1000, AudioPipeline::kUserPaused, 1000);
  AudioPipelineStallEndEvent::publish(424242, 1, "NONE", at(1));
  FrameQueuePlaybackResumedEvent::publish(at(1), 424243);
  frameQueueChange(10, 424244, 5, 0);
  EXPECT_TRUE(published().empty());
  // One line comes from the pause and one from the stall end. The resume uses a different id and a
  // different message, so it is counted separately.
  EXPECT_EQ(capture.containing("No state found for track with ID 424242").size(), 2u);
  EXPECT_EQ(capture.containing("Unable to find TrackState for UniqueID 424243").size(), 1u);

  // A stall end without its beginning is the end of the state every start
  // begins in: only logged, at debug.
  const TrackURI uri("zeln://U");
  start(uri, 0, 10);
  AudioPipelineStallEndEvent::publish(uri.getSequenceId(), 1, "PARTIAL", at(20));
  // Only the start record is there; the unmatched stall end adds nothing.
  EXPECT_EQ(published().size(), 1u);
  const auto ends =
      capture.containing("No kStallBegin recorded for ID " + std::to_string(uri.getSequenceId()));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].level, PlayerLogLevel::Debug);
}

TEST_F(MetricsAggregatorTest, QualitySubstituteAndUserStopReachTheRecords) {
  LogCapture capture;
  const TrackURI adaptive("zeln://Q1");
  const TrackURI fixed("zeln://Q2");
  // The substitution arrives before the track starts and must be remembered until the start record
  // is written.
  ZelnSubstitutedEvent::publish(TrackKey(adaptive), std::string("Q9"));
  start(adaptive, 0, 10);
  TrackFragmentChangedEvent::publish(adaptive.getSequenceId(), 0, 10, false, false, 320000, {},
                                     PlayerAudioQuality::HD44);
  AudioPipelineUserStopCurrentPlayRequestedTrackEvent::publish(adaptive.getSequenceId());
  pause(adaptive.getSequenceId(), 100, AudioPipeline::kUserPaused, 20);

  play(fixed, 30);
  makeCurrent(fixed, adaptive.getSequenceId(), QualitySetting::kFixedBitrate);
  // Sent before the first audio, so the start record already has a quality, unlike the Unknown of
  // a track whose fragments have not reported. The fixed bitrate setting leaves off the Auto
  // suffix.
  TrackFragmentChangedEvent::publish(fixed.getSequenceId(), 0, 10, false, false, 320000, {},
                                     PlayerAudioQuality::UHD96);
  // Names no previous track, so the frame queue does not report the end of the paused one; its
  // streamed record follows from the new track having become current.
  frameQueueChange(40, 0, 0, fixed.getSequenceId());

  const std::vector<test::Published> events = published();
  // The paused track is done once another one is current.
  ASSERT_EQ(namesOf(events),
            (std::vector<std::string>{kInitiated, kTerminated, kStreamed, kInitiated}));
  EXPECT_EQ(events[0].attributes.substituteZeln, std::string("Q9"));
  EXPECT_EQ(events[1].attributes.qualityLabel, std::string("HD44Auto"));
  // The pause's own reason is recorded over the earlier stop request.
  EXPECT_EQ(events[1].attributes.terminationLabel, std::string("userStop"));
  // Less than a second was played, and the rounding up makes it 1.
  EXPECT_EQ(events[2].attributes.duration3, 1);
  EXPECT_EQ(events[3].attributes.qualityLabel, std::string("UHD96"));
  EXPECT_EQ(capture
                .containing("ZELN substituted. Request ZELN: " + adaptive.toString() +
                            ", Substitute ZELN: Q9")
                .size(),
            1u);
}

TEST_F(MetricsAggregatorTest, NothingIsPublishedOnceTheAggregatorIsGone) {
  const TrackURI uri("zeln://G");
  // Destroyed before any event is sent; the events that follow must find no handler left, or they
  // would reach a dead object.
  mAggregator.reset();
  start(uri, 0, 10);
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace plenkor
