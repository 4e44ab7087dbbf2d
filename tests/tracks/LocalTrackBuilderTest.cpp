// Building "file" tracks through the track factory: the road from a local
// path to a track that is ready to decode, and the ways it fails.
#include "LocalMedia.h"
#include "support/LocalTracksFixture.h"

#include "core/Broker.h"
#include "streaming/PacketReader.h"
#include "streaming/TrackPrefetcherEvents.h"
#include "support/LogCapture.h"
#include "tracks/PlayQueue.h"
#include "tracks/TrackConfig.h"
#include "tracks/TrackFactory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace plenkor {
namespace test {
namespace {

class LocalTrackBuilderTest : public LocalTracksFixture {
 protected:
  std::string eventNames() {
    std::string names;
    for (const PrefetchEvent& each : events()) names += each.name + " ";
    return names;
  }
};

TEST_F(LocalTrackBuilderTest, AnEscapedPathBuildsInOneTaskAndLetsTheNextTrackPrepare) {
  const std::string path =
      mMedia.makeTone("my music/100% \xC2\xABlive\xC2\xBB #1/Track 01 (a+b)?.m4a", 44100, 2.5);
  ASSERT_FALSE(path.empty());
  const TrackURI uri(fileUri(path));
  ASSERT_NE(uri.toString().find("%25"), std::string::npos) << uri.toString();

  // Main-pool order of what happens. Markers show where things happen: the
  // first is queued right after createTrack returns; the second is queued by
  // the success callback, and it queues the third. Events that the same task
  // publishes after the success callback are delivered between the second
  // and the third marker.
  std::vector<std::string> order;
  int64_t durationAtSuccess = -1;
  std::shared_ptr<PrebufferController> controller;
  Track::Ptr track;
  auto factory = std::make_shared<TrackFactory>();
  onMain([&] {
    track = factory->createTrack(
        uri, TrackConfig(),
        [&](Track::Ptr built, std::shared_ptr<PrebufferController> builtController) {
          order.push_back("success");
          durationAtSuccess = built->getDuration();
          controller = std::move(builtController);
          Dispatcher::post(Dispatcher::kMainThread, [&] {
            order.push_back("second marker: " + eventNames());
            Dispatcher::post(Dispatcher::kMainThread,
                             [&] { order.push_back("third marker: " + eventNames()); });
          });
        },
        [&](const TrackKey&, const Error& error) {
          order.push_back("failure " + error.toString());
        });
    order.push_back("createTrack returned");
    Dispatcher::post(Dispatcher::kMainThread, [&] { order.push_back("first marker"); });
  });
  settle();

  ASSERT_TRUE(track);
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "createTrack returned", "success", "first marker", "second marker: ",
                "third marker: TrackPrefetcher.ReadyForNext TrackPrefetcher.BufferedToEnd "}));
  EXPECT_EQ(durationAtSuccess, 2500);
  ASSERT_TRUE(controller);
  EXPECT_TRUE(controller->isBufferedToEnd());
  EXPECT_EQ(events(), (std::vector<PrefetchEvent>{
                          {TrackPrefetcherReadyForNextEvent::kName, uri.getSequenceId(), 0},
                          {TrackPrefetcherBufferedToEndEvent::kName, uri.getSequenceId(), 0}}));

  EXPECT_EQ(decodeAll(track), ffprobeSampleCount(path));
  onMain([&] {
    EXPECT_TRUE(track->isAtLastPacket());
    EXPECT_TRUE(track->isInitialized());
    track.reset();
    controller.reset();
  });
}

struct FailureCase {
  std::string label;
  std::string path;
  std::string uri;
  Error::Code expected;
};

TEST_F(LocalTrackBuilderTest, AFileThatCannotPlayFailsTheBuildOnce) {
  // A playable file where a path cut at an embedded NUL byte would lead.
  ASSERT_FALSE(mMedia.makeTone("cut", 44100, 0.5, {"-f", "mp4"}).empty());
  const std::string folder = mMedia.folder().string();
  const std::string text = folder + "/notes.m4a";
  std::ofstream(text) << "Not a media file, only some words.\n";
  const std::string videoOnly = mMedia.make(
      "video only.mp4", {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-c:v", "mpeg4"});
  ASSERT_FALSE(videoOnly.empty());
  // Opening a FIFO blocks until a writer comes: the build must refuse it
  // instead of holding the main pool for ever.
  const std::string fifo = folder + "/stream.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::vector<FailureCase> cases = {
      {"a FIFO", fifo, fileUri(fifo), Error::kFileOpenFailed},
      // Each failure names its cause: what is not there, what is no file,
      // what holds no audio.
      {"missing file", folder + "/missing.m4a", fileUri(folder + "/missing.m4a"),
       Error::kContentNotFound},
      // No file can have that name.
      {"NUL byte in the path", "", fileUri(folder) + "/cut%00.m4a", Error::kContentNotFound},
      {"a folder", folder, fileUri(folder), Error::kFileOpenFailed},
      {"not media", text, fileUri(text), Error::kFileFormat},
      {"no audio stream", videoOnly, fileUri(videoOnly), Error::kAudioStreamNotFound},
  };
  for (const FailureCase& each : cases) {
    SCOPED_TRACE(each.label);
    LogCapture log;
    const TrackURI uri(each.uri);
    std::shared_ptr<BuildOutcome> outcome = build(uri);

    ASSERT_TRUE(outcome->track);
    EXPECT_EQ(outcome->successes, 0);
    ASSERT_EQ(outcome->failures.size(), 1u);
    EXPECT_EQ(outcome->failures[0].first.getSequenceId(), uri.getSequenceId());
    EXPECT_EQ(outcome->failures[0].second.getCode(), each.expected);
    EXPECT_EQ(outcome->track->getError().getCode(), each.expected);
    EXPECT_EQ(log.containing("Unable to initialize packetReader, error: ").size(), 1u);
    // The reader is still alive with the track, and holds nothing of the file.
    if (!each.path.empty()) {
      EXPECT_EQ(openDescriptorsFor(each.path), 0);
    }
    if (each.expected == Error::kAudioStreamNotFound) {
      EXPECT_EQ(
          log.containing("No audio stream found in format context for track uri: " + each.path)
              .size(),
          1u);
    }
    onMain([&] {
      bool changed = true;
      EXPECT_FALSE(readerOf(outcome->track)->seek(0, true, changed));
      EXPECT_FALSE(readerOf(outcome->track)->readPacket());
    });
    release(outcome);
  }
  EXPECT_TRUE(events().empty()) << eventNames();
}

TEST_F(LocalTrackBuilderTest, AQueueOfLocalFilesPreparesEachNextTrackOnceTheOneBeforeOpens) {
  std::vector<TrackURI> uris;
  std::vector<int64_t> durations;
  for (const char* name : {"one.flac", "two.mp3", "three.m4a"}) {
    const std::string path = mMedia.makeTone(name, 44100, 0.5);
    ASSERT_FALSE(path.empty());
    uris.emplace_back(fileUri(path));
    durations.push_back(ffprobeDurationMs(path));
  }
  std::unique_ptr<PlayQueue> queue;
  std::vector<int32_t> ready;
  onMain([&] {
    queue = std::make_unique<PlayQueue>(0);
    queue->setOnTrackReady([&](Track::Ptr track, std::shared_ptr<PrebufferController>) {
      ready.push_back(track->getSequenceId());
    });
    queue->replaceTracks(uris);
    // One preparation only: each opened file lets the next one be built.
    queue->prepareNextTracks();
  });
  size_t readyCount = 0;
  for (int round = 0; round < 10 && readyCount < uris.size(); ++round) {
    settle();
    onMain([&] { readyCount = ready.size(); });
  }
  onMain([&] {
    EXPECT_EQ(ready, (std::vector<int32_t>{uris[0].getSequenceId(), uris[1].getSequenceId(),
                                           uris[2].getSequenceId()}));
    const std::vector<PlayQueueEntry>& entries = queue->getPlaySequence();
    ASSERT_EQ(entries.size(), uris.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_TRUE(entries[i].track);
      EXPECT_FALSE(entries[i].track->getError().isError());
      EXPECT_EQ(entries[i].track->getDuration(), durations[i]);
    }
    queue.reset();
  });
}

}  // namespace
}  // namespace test
}  // namespace plenkor
