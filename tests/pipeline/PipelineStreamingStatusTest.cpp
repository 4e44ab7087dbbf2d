// Streaming-status reports to the locator service, through a fake of its
// client: which moments send PLAY, PAUSE and STOP, for which tracks, and what
// the pipeline does with the service's answer.
#include "pipeline/PipelineFixture.h"

#include "audio/AudioPipelineEvents.h"
#include "config/Config.h"
#include "core/EventNames.h"
#include "services/SondrelLocatorService.h"
#include "support/LogCapture.h"

#include <plenkor/SequenceEntry.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace plenkor {
namespace test {
namespace {

// Builds "coid" tracks from local files, so that streamed tracks really play.
class StreamedFileFactory : public TrackFactory {
 public:
  explicit StreamedFileFactory(std::map<std::string, std::string> files) : mFiles(std::move(files)) {}

  Error checkPlayability(bool, const TrackURI&, bool) const override { return Error(Error::kNoError); }

  Track::Ptr createTrack(const TrackURI& uri, const TrackConfig& config,
                         const TrackBuilder::SuccessCallback& onSuccess,
                         const TrackBuilder::FailureCallback& onFailure) override {
    const auto file = mFiles.find(uri.toString());
    if (file == mFiles.end()) return TrackFactory::createTrack(uri, config, onSuccess, onFailure);
    const TrackURI local =
        TrackURI::fromSequenceEntry(SequenceEntry(uri.getSequenceId(), fileUri(file->second)));
    Track::Ptr track = TrackFactory::createTrack(local, config, onSuccess, onFailure);
    if (track) track->getTrackURI() = uri;
    return track;
  }

 private:
  std::map<std::string, std::string> mFiles;
};

struct Report {
  std::string operation;  // "update" or "terminate"
  std::string uri;
  int32_t status;
  int64_t durationMs;
  std::string deviceName;
};

// Records what the pipeline sends and answers on the IO pool, as the real
// client answers on its delivery thread.
class FakeLocator : public SondrelLocatorService::StatusTransport {
 public:
  void updateStreamingStatus(const ServiceEndpoints&, const StreamingStatusUpdate& update,
                             SondrelLocatorService::UpdateStatusSuccess onSuccess,
                             SondrelLocatorService::Failure onFailure,
                             std::unique_ptr<Http::RetryPolicy> policy) override {
    EXPECT_TRUE(policy);
    add(Report{"update", update.uri.toString(), update.status, update.contentDurationMs, ""});
    std::optional<Vexl::UpdateStreamingStatusResponse> answer;
    std::optional<Error> failure;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      answer = mAnswer;
      failure = mFailure;
    }
    Dispatcher::post(Dispatcher::kIOThread, [=] {
      if (failure) {
        onFailure(*failure);
      } else {
        onSuccess(answer.value_or(Vexl::UpdateStreamingStatusResponse()));
      }
    });
  }

  void terminateAndUpdateStreamingStatus(const ServiceEndpoints&, const StreamingStatusUpdate& update,
                                         const std::string& oldDeviceName,
                                         SondrelLocatorService::TerminateSuccess onSuccess,
                                         SondrelLocatorService::Failure,
                                         std::unique_ptr<Http::RetryPolicy>) override {
    add(Report{"terminate", update.uri.toString(), update.status, update.contentDurationMs,
               oldDeviceName});
    Dispatcher::post(Dispatcher::kIOThread, [=] { onSuccess(); });
  }

  void answerWith(Vexl::UpdateStreamingStatusResponse answer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer = std::move(answer);
  }
  void failWith(Error error) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailure = error;
  }

  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReports;
  }
  // "update PLAY coid://…" lines, in order.
  std::vector<std::string> summary() const {
    std::vector<std::string> lines;
    for (const Report& report : reports()) {
      lines.push_back(report.operation + " " + SondrelLocatorService::statusText(report.status) + " " +
                      report.uri);
    }
    return lines;
  }

 private:
  void add(Report report) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReports.push_back(std::move(report));
  }

  mutable std::mutex mMutex;
  std::vector<Report> mReports;
  std::optional<Vexl::UpdateStreamingStatusResponse> mAnswer;
  std::optional<Error> mFailure;
};

class PipelineStreamingStatusTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    longFile = mMedia.makeTone("long.flac", 44100, 3.0);
    shortFile = mMedia.makeTone("short.flac", 44100, 0.4);
    otherShortFile = mMedia.makeTone("short2.flac", 48000, 0.4);
    ASSERT_FALSE(longFile.empty());
    ASSERT_FALSE(shortFile.empty());
    ASSERT_FALSE(otherShortFile.empty());
    SondrelLocatorService::setStatusTransportForTesting(locator);
    makeManualPipeline(std::make_unique<StreamedFileFactory>(std::map<std::string, std::string>{
        {kLong, longFile}, {kShort, shortFile}, {kOtherShort, otherShortFile}}));
  }

  // Plays the list and renders it to its end.
  void playToTheEnd(const std::vector<TrackURI>& list) {
    onMain([&] { mPipeline->startPipeline(list, now()); });
    ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelinePause) > 0; }));
    settle();
  }

  static constexpr const char* kLong = "coid://tracks/long";
  static constexpr const char* kShort = "coid://tracks/short";
  static constexpr const char* kOtherShort = "coid://tracks/other";

  std::shared_ptr<FakeLocator> locator = std::make_shared<FakeLocator>();
  std::string longFile, shortFile, otherShortFile;
};

TEST_F(PipelineStreamingStatusTest, LocalFilesAreNeverReported) {
  const TrackURI file = track(longFile);
  onMain([&] { mPipeline->startPipeline({file}, now()); });
  ASSERT_TRUE(waitForQueued(0.5));
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  ASSERT_TRUE(renderUntil([&] { return mEvents.count(EventNames::kAudioPipelinePause) > 1; }));
  onMain([&] { mPipeline->reset(); });
  settle();
  EXPECT_TRUE(locator->reports().empty());
}

TEST_F(PipelineStreamingStatusTest, AStreamedTrackReportsPlayPauseAndStop) {
  const TrackURI streamed(kLong);
  onMain([&] { mPipeline->startPipeline({streamed}, now()); });
  ASSERT_TRUE(waitForQueued(0.5));
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kTrackFailed); });
  onMain([&] { mPipeline->play(now(), AudioPipeline::kUserRequested); });
  // A stop for another reason sends nothing; the reset's stop is the STOP.
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kSessionInterrupted); });
  onMain([&] { mPipeline->play(now(), AudioPipeline::kSessionRestored); });
  onMain([&] { mPipeline->reset(); });
  settle();
  const std::string uri = kLong;
  EXPECT_EQ(locator->summary(),
            (std::vector<std::string>{"update PLAY " + uri, "update PAUSE " + uri, "update PLAY " + uri,
                                      "update PAUSE " + uri, "update PLAY " + uri, "update PLAY " + uri,
                                      "update STOP " + uri}));
  for (const Report& report : locator->reports()) {
    if (report.status != StreamingStatusUpdate::kStop) {
      EXPECT_EQ(report.durationMs, 3000);
    }
  }
}

TEST_F(PipelineStreamingStatusTest, TheEndOfAStreamedSequenceStopsOnceAndLocalFilesStopTheStream) {
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::vector<std::string> expected;
  };
  const std::string local = fileUri(otherShortFile);
  const std::vector<Case> cases = {
      {"two streamed tracks",
       {kShort, kOtherShort},
       {std::string("update PLAY ") + kShort, std::string("update PLAY ") + kOtherShort,
        std::string("update STOP ") + kOtherShort}},
      {"a streamed track, then a local file",
       {kShort, local},
       {std::string("update PLAY ") + kShort, std::string("update STOP ") + kShort}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_shared<FakeLocator>();
    SondrelLocatorService::setStatusTransportForTesting(fresh);
    mEvents.clear();
    std::vector<TrackURI> list;
    for (const std::string& text : c.list) list.emplace_back(text);
    playToTheEnd(list);
    EXPECT_EQ(fresh->summary(), c.expected);
  }
}

TEST_F(PipelineStreamingStatusTest, TheConcurrencyLimitIsPublishedAndStopsPlayback) {
  Vexl::UpdateStreamingStatusResponse answer;
  answer.error = Error(Error::kMaxConcurrencyError);
  answer.inactivityThreshold = 600;
  Vexl::UpdateStreamingStatusResponse::StreamingStatusResponse other;
  other.deviceToken.deviceId = "device-2";
  other.deviceName = "Kitchen";
  other.streamingStatus = "PLAY";
  other.elapsedTime = 42;
  answer.streamingStatusResponseList.push_back(other);
  locator->answerWith(answer);

  const TrackURI streamed(kLong);
  onMain([&] { mPipeline->startPipeline({streamed}, now()); });
  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelineStreamingStatusChanged, 1));
  const auto [key, streams, threshold, error] = AudioPipelineStreamingStatusChangedEvent::read(
      mEvents.named(EventNames::kAudioPipelineStreamingStatusChanged)[0].values);
  EXPECT_EQ(key.getSequenceId(), streamed.getSequenceId());
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].deviceId, "device-2");
  EXPECT_EQ(streams[0].deviceName, "Kitchen");
  EXPECT_EQ(streams[0].streamingStatus, "PLAY");
  EXPECT_EQ(streams[0].elapsedTime, 42);
  EXPECT_EQ(threshold, 600);
  EXPECT_EQ(error.getCode(), Error::kMaxConcurrencyError);

  ASSERT_TRUE(mEvents.waitForCount(EventNames::kAudioPipelinePause, 1));
  EXPECT_EQ(std::get<3>(AudioPipelinePauseEvent::read(mEvents.named(EventNames::kAudioPipelinePause)[0].values)),
            AudioPipeline::kConcurrencyLimitReached);
  EXPECT_FALSE(mPipeline->isPlaying());
  settle();
  // Stopping for the limit sends no PAUSE of its own.
  EXPECT_EQ(locator->summary(), (std::vector<std::string>{std::string("update PLAY ") + kLong}));
}

TEST_F(PipelineStreamingStatusTest, WithTheConcurrencyFlagSetOnlyTheTerminateRequestGoesOut) {
  Config::setStreamingConcurrencyCheck(true);
  const TrackURI streamed(kLong);
  onMain([&] { mPipeline->startPipeline({streamed}, now()); });
  ASSERT_TRUE(waitForQueued(0.5));
  onMain([&] { mPipeline->stopPipeline(AudioPipeline::kUserPaused); });
  onMain([&] { mPipeline->terminateRemoteStreamAndPlay("Kitchen"); });
  settle();
  const std::vector<Report> reports = locator->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].operation, "terminate");
  EXPECT_EQ(reports[0].deviceName, "Kitchen");
  EXPECT_EQ(reports[0].status, StreamingStatusUpdate::kPlay);
  EXPECT_EQ(reports[0].uri, kLong);
  EXPECT_TRUE(mPipeline->isPlaying());
  const auto resumes = mEvents.named(EventNames::kAudioPipelineResume);
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_EQ(std::get<3>(AudioPipelineResumeEvent::read(resumes[1].values)),
            AudioPipeline::kRemoteStreamTerminated);
}

TEST_F(PipelineStreamingStatusTest, AFailedReportIsOnlyLogged) {
  locator->failWith(Error(Error::kNetworkRequestFailed));
  onMain([&] { mPipeline->startPipeline({TrackURI(kLong)}, now()); });
  ASSERT_TRUE(mLog.waitFor("Vexl request to update streaming status failed with error: ", kWait));
  EXPECT_TRUE(mPipeline->isPlaying());
  EXPECT_EQ(mEvents.count(EventNames::kAudioPipelineStreamingStatusChanged), 0u);
}

TEST(SondrelLocatorServiceTest, WithoutTheServiceClientTheStatusIsReportedAsNotDelivered) {
  LogCapture log;
  StreamingStatusUpdate update;
  update.uri = URI("coid://tracks/one");
  update.status = StreamingStatusUpdate::kPause;
  int successes = 0;
  std::vector<Error> failures;
  const SondrelLocatorService service{ServiceEndpoints()};
  service.updateStreamingStatus(
      update, [&](const Vexl::UpdateStreamingStatusResponse&) { ++successes; },
      [&](const Error& error) { failures.push_back(error); }, nullptr);
  service.terminateAndUpdateStreamingStatus(
      update, "Kitchen", [&] { ++successes; }, [&](const Error& error) { failures.push_back(error); },
      nullptr);
  EXPECT_EQ(successes, 0);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].getCode(), Error::kServiceUnavailable);
  EXPECT_EQ(failures[1].getCode(), Error::kServiceUnavailable);
  EXPECT_EQ(log.containing("Vexl: updateStreamingStatus for uri: coid://tracks/one, status: PAUSE").size(), 1u);
  EXPECT_EQ(log.containing("Vexl: terminateAndUpdateStreamingStatus for device Kitchen for current device ").size(),
            1u);
  EXPECT_EQ(SondrelLocatorService::statusText(7), "");
}

}  // namespace
}  // namespace test
}  // namespace plenkor
