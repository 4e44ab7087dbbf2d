// Streaming-status reports to the locator service, through the real client
// and the loopback test service: which moments send PLAY, PAUSE and STOP, for
// which tracks, and what the pipeline does with the service's answer.
#include "pipeline/PipelineFixture.h"

#include "audio/AudioPipelineEvents.h"
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "network/Client.h"
#include "services/Authenticator.h"
#include "support/FakeLocator.h"
#include "support/LogCapture.h"
#include "support/TestServiceFixture.h"

#include <plenkor/SequenceEntry.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

namespace plenkor {
namespace test {
namespace {

// Builds "coid" tracks from local files, so that streamed tracks really play.
class StreamedFileFactory : public TrackFactory {
 public:
  explicit StreamedFileFactory(std::map<std::string, std::string> files)
      : mFiles(std::move(files)) {}

  // Every track passes, whatever the arguments, so no playability check can keep the made-up
  // streamed URIs from being started.
  Error checkPlayability(bool, const TrackURI&, bool) const override {
    return Error(Error::kNoError);
  }

  // A URI found in the map is built from its file; one that is not, such as a local file in a
  // mixed list, goes to the base factory unchanged.
  Track::Ptr createTrack(const TrackURI& uri, const TrackConfig& config,
                         const TrackBuilder::SuccessCallback& onSuccess,
                         const TrackBuilder::FailureCallback& onFailure) override {
    const auto file = mFiles.find(uri.toString());
    if (file == mFiles.end()) return TrackFactory::createTrack(uri, config, onSuccess, onFailure);
    const TrackURI local =
        TrackURI::fromSequenceEntry(SequenceEntry(uri.getSequenceId(), fileUri(file->second)));
    Track::Ptr track = TrackFactory::createTrack(local, config, onSuccess, onFailure);
    // The streamed URI is put back only once the base factory has built the track from the file.
    // Left with its file URI, the track would count as a local one and never be reported. A null
    // track is handed on as it is.
    if (track) track->getTrackURI() = uri;
    return track;
  }

 private:
  std::map<std::string, std::string> mFiles;
};

// One streaming-status request as the locator service received it.
struct Report {
  std::string operation;  // "update" or "terminate"
  std::string uri;        // scheme (from the identifier type) "://" identifier
  std::string status;     // "PLAY", "PAUSE", "STOP"
  int64_t durationMs = 0;
  // Stays empty when the request names no old device.
  std::string deviceName;
};

// A body that is no JSON object gives a report with only the operation set, so the comparison in
// the test fails readably. In an object, the members read with brackets must be present, because
// RapidJSON asserts on a missing one; only "oldDeviceName" is optional.
Report reportOf(const LocatorRequest& request) {
  rapidjson::Document body;
  body.Parse(request.body.c_str());
  Report report;
  report.operation = request.op == "terminateAndUpdateStreamingStatus" ? "terminate" : "update";
  if (!body.IsObject()) return report;
  std::string scheme = body["contentID"]["identifierType"].GetString();
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  report.uri = scheme + "://" + body["contentID"]["identifier"].GetString();
  report.status = body["streamingStatus"].GetString();
  report.durationMs = body["contentDuration"].GetInt64();
  if (body.HasMember("oldDeviceName")) report.deviceName = body["oldDeviceName"].GetString();
  return report;
}

// Reports go through the real locator client to the loopback test service.
class PipelineStreamingStatusTest : public PipelineFixture {
 protected:
  static void SetUpTestSuite() { SuiteTestService::start(); }
  static void TearDownTestSuite() { SuiteTestService::stop(); }

  // The service is checked first because useLocator dereferences it. A fatal failure here keeps
  // the test body from running, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(SuiteTestService::get())
        << "the loopback test service is not running: " << SuiteTestService::startError();
    PipelineFixture::SetUp();
    // The process id keeps test processes running side by side apart, and the counter does so for
    // the tests within one process, so no test reads another's requests.
    useLocator("status-" + std::to_string(::getpid()) + "-" + std::to_string(++sTags));
    Http::Client::initializeDefault();
    Authenticator::initialize();
    // The long tone leaves time to pause and resume and must be reported as 3000 ms; the 0.4 s
    // tones let a whole list play out quickly. The two short ones differ in sample rate, so a list
    // of both changes rate between its tracks.
    longFile = mMedia.makeTone("long.flac", 44100, 3.0);
    shortFile = mMedia.makeTone("short.flac", 44100, 0.4);
    otherShortFile = mMedia.makeTone("short2.flac", 48000, 0.4);
    ASSERT_FALSE(longFile.empty());
    ASSERT_FALSE(shortFile.empty());
    ASSERT_FALSE(otherShortFile.empty());
    makeManualPipeline(std::make_unique<StreamedFileFactory>(std::map<std::string, std::string>{
        {kLong, longFile}, {kShort, shortFile}, {kOtherShort, otherShortFile}}));
  }

  void TearDown() override {
    // Answers still on their way find no pools, and are dropped.
    Http::Client::shutdown();
    PipelineFixture::TearDown();
    Authenticator::shutdown();
  }

  // Points the locator endpoint at a fresh tag of the test service.
  void useLocator(const std::string& tag) {
    // Replacing the locator also starts an empty list of requests, so a test may call this again
    // for each of its cases. "MKT-US" has to be the same in the settings and in the configuration.
    locator = std::make_unique<FakeLocator>(*SuiteTestService::get(), tag);
    mSettings.load("{\"zarnel\": {\"endpoints\": {" + locator->endpointSettings("MKT-US") + "}}}");
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("customer-1", "type-1", "device-1",
                                                        "MKT-US", "US", "1.0", false))
                     .isError());
  }

  // The reports that reached the service, in arrival order.
  std::vector<Report> reports() const {
    std::vector<Report> result;
    for (const LocatorRequest& request : locator->requests()) result.push_back(reportOf(request));
    return result;
  }
  // "update PLAY coid://…" lines, in arrival order.
  std::vector<std::string> summary() const {
    // Duration and device name are left out; tests that care about them read reports() instead.
    std::vector<std::string> lines;
    for (const Report& report : reports()) {
      lines.push_back(report.operation + " " + report.status + " " + report.uri);
    }
    return lines;
  }
  // Runs the work on the main pool, then waits until the service has seen
  // `count` reports in all, so that reports keep the order of the commands.
  void onMainThenReports(std::function<void()> work, size_t count) {
    // The count is a total since the locator was made, not the number this work adds, so
    // successive calls pass 1, 2, 3 and so on. A count that is not reached fails the test but lets
    // it go on.
    onMain(std::move(work));
    EXPECT_TRUE(locator->waitForRequests(count)) << count;
  }

  // Plays the list and renders it to its end.
  void playToTheEnd(const std::vector<TrackURI>& list) {
    // The end is recognised by any pause event on record, so the caller must clear older events
    // first, or the wait is over at once.
    onMain([&] { mPipeline->startPipeline(list, now()); });
    ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelinePause) > 0; }));
    settle();
  }

  static constexpr const char* kLong = "coid://long";
  static constexpr const char* kShort = "coid://short";
  static constexpr const char* kOtherShort = "coid://other";

  // Shared by the tests of the process and never reset, so that no tag comes twice.
  inline static int sTags = 0;
  std::unique_ptr<FakeLocator> locator;
  std::string longFile, shortFile, otherShortFile;
};

// Silence is proved by what follows it: the local file is started, paused, resumed, played out and
// reset, and then a streamed track must be the first and only entry in the service's list.
TEST_F(PipelineStreamingStatusTest, LocalFilesAreNeverReported) {
  const TrackURI file = track(longFile);
  onMain([&] { mPipeline->startPipeline({file}, now()); });
  ASSERT_TRUE(waitForQueued(0.5));
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  // The user's pause already gave one pause event, so only a second one marks the end of the file.
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelinePause) > 1; }));
  onMain([&] { mPipeline->reset(); });
  settle();
  // A streamed track played afterwards is the first thing the service hears.
  onMainThenReports([&] { mPipeline->startPipeline({TrackURI(kShort)}, now()); }, 1);
  EXPECT_EQ(summary(), (std::vector<std::string>{std::string("update PLAY ") + kShort}));
}

// Each command waits for its own report before the next is given; otherwise two requests could
// overtake each other and the order in the summary would mean nothing.
TEST_F(PipelineStreamingStatusTest, AStreamedTrackReportsPlayPauseAndStop) {
  const TrackURI streamed(kLong);
  onMainThenReports([&] { mPipeline->startPipeline({streamed}, now()); }, 1);
  ASSERT_TRUE(waitForQueued(0.5));
  onMainThenReports([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); }, 2);
  onMainThenReports([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); }, 3);
  // A failed track is reported as PAUSE, just as a user's pause is.
  onMainThenReports([&] { mPipeline->stopPipeline(AudioPipeline::kTrackFailed); }, 4);
  onMainThenReports([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); }, 5);
  // A stop for another reason sends nothing; the reset's stop is the STOP.
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kSessionInterrupted); });
  // The interruption added no report, so this PLAY is the sixth; it follows the fifth, also a
  // PLAY, directly in the expected list.
  onMainThenReports([&] { mPipeline->play(now(), AudioPipeline::kSessionRestored); }, 6);
  onMainThenReports([&] { mPipeline->reset(); }, 7);
  settle();
  const std::string uri = kLong;
  EXPECT_EQ(summary(), (std::vector<std::string>{"update PLAY " + uri, "update PAUSE " + uri,
                                                 "update PLAY " + uri, "update PAUSE " + uri,
                                                 "update PLAY " + uri, "update PLAY " + uri,
                                                 "update STOP " + uri}));
  // The 3.0 s tone gives 3000 ms. The duration sent with STOP is left unchecked.
  for (const Report& report : reports()) {
    if (report.status != "STOP") {
      EXPECT_EQ(report.durationMs, 3000);
    }
  }
}

// One streamed track following another sends no STOP for the first; only the last streamed track
// gets one, whether the list ends or a local file takes over.
TEST_F(PipelineStreamingStatusTest, TheEndOfAStreamedSequenceStopsOnceAndLocalFilesStopTheStream) {
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::vector<std::string> expected;  // in any order: they may cross on the way
  };
  const std::string local = fileUri(otherShortFile);
  const std::vector<Case> cases = {
      {"two streamed tracks",
       {kShort, kOtherShort},
       {std::string("update PLAY ") + kOtherShort, std::string("update PLAY ") + kShort,
        std::string("update STOP ") + kOtherShort}},
      {"a streamed track, then a local file",
       {kShort, local},
       {std::string("update PLAY ") + kShort, std::string("update STOP ") + kShort}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The new tag is built on the current one, so the endings add up: "-1" in the first round,
    // "-1-2" in the second.
    useLocator(locator->tag() + "-" + std::to_string(++round));
    // Without this, the pause event of the previous case would end the wait in playToTheEnd before
    // this list has played.
    mEvents.clear();
    std::vector<TrackURI> list;
    for (const std::string& text : c.list) list.emplace_back(text);
    playToTheEnd(list);
    ASSERT_TRUE(locator->waitForRequests(c.expected.size()));
    // The wait above ends as soon as enough requests are in; settling gives a surplus one, such as
    // a second STOP, the time to show up.
    settle();
    std::vector<std::string> heard = summary();
    std::sort(heard.begin(), heard.end());
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heard, expected);
  }
}

TEST_F(PipelineStreamingStatusTest, TheConcurrencyLimitIsPublishedAndStopsPlayback) {
  // Set before playback starts, because it is the very first PLAY that must get this answer.
  locator->setStatusAnswer(FakeLocator::concurrencyLimitAnswer());

  const TrackURI streamed(kLong);
  onMain([&] { mPipeline->startPipeline({streamed}, now()); });
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStreamingStatusChanged, 1));
  const auto [key, streams, threshold, error] = AudioPipelineStreamingStatusChangedEvent::read(
      mEvents.named(EventNames::kAudioPipelineStreamingStatusChanged)[0].values);
  EXPECT_EQ(key.getSequenceId(), streamed.getSequenceId());
  ASSERT_EQ(streams.size(), 1u);
  // These values, the 42 and the 600 come from the fake's prepared answer; they show that it
  // reaches the event whole.
  EXPECT_EQ(streams[0].deviceId, "device-2");
  EXPECT_EQ(streams[0].deviceName, "Kitchen");
  EXPECT_EQ(streams[0].streamingStatus, "PLAY");
  EXPECT_EQ(streams[0].elapsedTime, 42);
  EXPECT_EQ(threshold, 600);
  EXPECT_EQ(error.getCode(), Error::kMaxConcurrencyError);

  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelinePause, 1));
  // The fourth field of the pause event is the reason for stopping.
  EXPECT_EQ(std::get<3>(AudioPipelinePauseEvent::read(
                mEvents.named(EventNames::kAudioPipelinePause)[0].values)),
            AudioPipeline::kConcurrencyLimitReached);
  EXPECT_FALSE(mPipeline->isPlaying());
  settle();
  // Stopping for the limit sends no PAUSE of its own.
  EXPECT_EQ(summary(), (std::vector<std::string>{std::string("update PLAY ") + kLong}));
}

// With the flag set, neither the start nor the pause is reported, so the terminate request is the
// first the service sees.
TEST_F(PipelineStreamingStatusTest, WithTheConcurrencyFlagSetOnlyTheTerminateRequestGoesOut) {
  Config::setStreamingConcurrencyCheck(true);
  // The success of the terminate request shows only at trace level.
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  const TrackURI streamed(kLong);
  onMain([&] { mPipeline->startPipeline({streamed}, now()); });
  ASSERT_TRUE(waitForQueued(0.5));
  // Paused first, so that the terminate request has playback to resume.
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  onMainThenReports([&] { mPipeline->terminateRemoteStreamAndPlay("Kitchen"); }, 1);
  // The request's arrival does not mean that its answer has been handled; the log line does, and
  // only then is the playing state worth checking.
  ASSERT_TRUE(mLog.waitFor("Successfully terminated stream on remote device", kWait));
  settle();
  const std::vector<Report> heard = reports();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].operation, "terminate");
  EXPECT_EQ(heard[0].deviceName, "Kitchen");
  EXPECT_EQ(heard[0].status, "PLAY");
  EXPECT_EQ(heard[0].uri, kLong);
  EXPECT_TRUE(mPipeline->isPlaying());
  const auto resumes = mEvents.named(EventNames::kAudioPipelineResume);
  // The first resume belongs to the start, the second to the terminate request.
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_EQ(std::get<3>(AudioPipelineResumeEvent::read(resumes[1].values)),
            AudioPipeline::kRemoteStreamTerminated);
}

// The error is queued before the start so that it answers the first PLAY. Playback goes on, and no
// status event is published, unlike with the concurrency limit.
TEST_F(PipelineStreamingStatusTest, AFailedReportIsOnlyLogged) {
  locator->pushError("updateStreamingStatus", "root", "INTERNAL_ERROR", "down");
  onMain([&] { mPipeline->startPipeline({TrackURI(kLong)}, now()); });
  ASSERT_TRUE(mLog.waitFor("Vexl request to update streaming status failed with error: ", kWait));
  EXPECT_TRUE(mPipeline->isPlaying());
  settle();
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineStreamingStatusChanged), 0u);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
