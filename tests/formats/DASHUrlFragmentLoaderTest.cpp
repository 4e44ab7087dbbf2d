// The URL loader against ffmpeg-made DASH segment lists on the loopback
// service: fragments that beat their init segments, emsg events, silent-chunk
// headers, damaged bodies and protected fragments without sessions.
#include "formats/DASHUrlFragmentLoader.h"

#include "DashServiceFixture.h"
#include "decode/Fragment.h"
#include "decode/FragmentBuilder.h"
#include "formats/DASHFragmentEventMessageEvent.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "network/NoRetryPolicy.h"
#include "support/LogLevelGuard.h"
#include "support/ServedFiles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace plenkor {
namespace {

// One callback result as the tests see it. The success callback carries no HTTP status, so load()
// fills in 200 there; the status says something about the loader only in a failed answer.
struct Answer {
  uint32_t index = 0;
  bool loaded = false;
  Error error = Error(Error::kNoError);
  uint16_t status = 0;
  bool onIoPool = false;
};

// Collects answers that arrive on the IO pool while the test thread waits. Tests hold it through a
// shared_ptr that the callbacks copy, so an answer that comes late still has a live list to write
// to.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Answer> list;

  void add(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(answer);
    changed.notify_all();
  }
  // The count is the total since the list was created, not the number of new answers, so a test
  // that loads again must pass the running sum. Returns false if the total is not reached within
  // the pool timeout.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout, [&] { return list.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can walk the answers while callbacks go on
  // adding to the original.
  std::vector<Answer> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

// waitForLines() counts log lines holding this text. If the loader words its line differently, the
// tests waiting for it run into their deadline instead of failing on a comparison.
constexpr char kReceived[] = "Dash fragment successfully received";

// Waits until the log holds `count` lines with the text, then lets the IO
// pool run what those completions posted (they post right after the line).
bool waitForLines(const LogCapture& log, const std::string& text, size_t count) {
  // One deadline covers the whole wait, however many lines are still to come, so the polling below
  // cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
  while (log.containing(text).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // No log line is expected to hold this text, so the wait runs its full 20 ms and serves as the
    // pause between two polls.
    log.waitFor("\x01 not a log line", std::chrono::milliseconds(20));
  }
  // The line is logged before the completion posts its task. This last pause gives the post time
  // to happen; without it the drain could finish ahead of that task, and a check for "no answers
  // yet" would prove nothing.
  log.waitFor("\x01 not a log line", std::chrono::milliseconds(20));
  return test::drain(Dispatcher::kIOThread);
}

class DASHUrlFragmentLoaderTest : public test::DashServiceFixture {
 protected:
  // The callbacks copy the index and the shared answers, not the loader or the locator. They can
  // therefore run after the caller's locals are gone, and each answer can be matched to its
  // fragment even when downloads finish out of order.
  static void load(DASHUrlFragmentLoader& loader, const FragmentLocator& locator,
                   const std::shared_ptr<Answers>& answers) {
    const uint32_t index = locator.index;
    loader.load(
        locator,
        [answers, index](const Http::Request&, std::shared_ptr<Fragment> fragment) {
          // A null fragment or one carrying an error counts as not loaded, so a test cannot
          // mistake a call of the success callback for a usable fragment.
          answers->add({index, fragment && !fragment->getError().isError(), Error(Error::kNoError),
                        200, Dispatcher::isCurrentPool(Dispatcher::kIOThread)});
        },
        [answers, index](const Http::Request&, const Error& error, uint16_t status) {
          answers->add(
              {index, false, error, status, Dispatcher::isCurrentPool(Dispatcher::kIOThread)});
        },
        std::make_unique<Http::NoRetryPolicy>());
  }

  // The init segment of quality 0 handed over on the IO pool, then parsing
  // triggered; the answers given inside that one task.
  static size_t deliverInitAndTrigger(const std::shared_ptr<DASHUrlFragmentLoader>& loader,
                                      const FragmentLocator& init, const std::string& bytes,
                                      const std::shared_ptr<Answers>& answers) {
    // The answers are counted before and after within the same IO task, so the result covers what
    // the two calls delivered before returning. An answer posted for later is not in the number.
    size_t during = 0;
    EXPECT_TRUE(test::runOn(Dispatcher::kIOThread, [&] {
      const size_t before = answers->snapshot().size();
      loader->onInitSegmentLoaded(init, bytes, 64000, nullptr);
      loader->triggerParsing();
      during = answers->snapshot().size() - before;
    }));
    return during;
  }

  // Builds a locator for a URL that is in no manifest. The track URI is fixed because the
  // malformed-fragment test looks for it in the log line.
  static FragmentLocator locatorFor(const std::string& url, uint32_t index) {
    FragmentLocator locator(URI(url), URI("dashurl://track/url"));
    locator.index = index;
    return locator;
  }
};

TEST_F(DASHUrlFragmentLoaderTest,
       FragmentsThatBeatTheirInitSegmentAreReportedRightAfterTriggerParsing) {
  // With a single bitrate there is one quality, so entry 0 of the fragment lists and entry 0 of
  // the init segments below belong together.
  const test::DashContent content = makeDash("urlwait", "&bitrates=64k");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions());
  EXPECT_TRUE(loader->isUrlAddressed());
  auto answers = std::make_shared<Answers>();
  LogCapture log;
  const auto fragments = manifest->getAllFragments()[0];
  // All downloads start before any init segment is given, so each body has to wait in the loader.
  for (const FragmentLocator& locator : fragments) load(*loader, locator, answers);
  ASSERT_TRUE(waitForLines(log, kReceived, fragments.size()));
  EXPECT_TRUE(answers->snapshot().empty()) << "nothing can be parsed without the init segment";

  const FragmentLocator init = manifest->getInitializationLocators()[0].locator;
  const std::string initBytes = test::readFileBytes(content.folder + "/" + content.inits[0]);
  // The count returned must equal the number of fragments, which shows that triggerParsing()
  // answers the whole backlog before it returns instead of posting further work.
  EXPECT_EQ(deliverInitAndTrigger(loader, init, initBytes, answers), fragments.size());
  std::vector<uint32_t> indices;
  for (const Answer& answer : answers->snapshot()) {
    EXPECT_TRUE(answer.loaded) << answer.index << " " << answer.error;
    EXPECT_TRUE(answer.onIoPool);
    indices.push_back(answer.index);
  }
  // The five downloads run side by side and may finish in any order, so the indices are sorted
  // before they are compared.
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 3, 4}));

  // A second init segment for the same quality is logged and ignored.
  EXPECT_EQ(deliverInitAndTrigger(loader, init, "not an init segment", answers), 0u);
  // Both deliveries write this line, the refused second one too, hence two. The count alone does
  // not show which init segment is in use; the extra load below does.
  EXPECT_EQ(log.containing("Successfully loaded init segment for: track ").size(), 2u);
  load(*loader, fragments[1], answers);
  // The total is cumulative: five answers from the backlog plus this one make six, and back() is
  // then the newest.
  ASSERT_TRUE(answers->waitFor(fragments.size() + 1));
  EXPECT_TRUE(answers->snapshot().back().loaded) << "the first init segment still serves";
}

TEST_F(DASHUrlFragmentLoaderTest, AnEmsgBoxIsAnnouncedWithTheIndexBeforeTheCompletion) {
  // The emsg value counts segments from 1, while locators count from 0: segment 3 is the fragment
  // with index 2 that is loaded below.
  const test::DashContent content = makeDash("urlemsg", "&bitrates=64k&emsg=3");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  // Guards the list and the message, which are written on the main pool and read on the test
  // thread. These locals are declared before the subscriptions, so they are destroyed after them
  // and the captured references stay valid.
  std::mutex mutex;
  std::vector<std::string> order;
  std::optional<std::pair<EventMessageParser::EventMessage, uint32_t>> message;
  // Both subscribers are called on the main pool and append to the same list, so the list shows
  // the order in which the two events got there.
  auto emsgEvents = Broker::subscribe(
      DASHFragmentEventMessageEvent::kName,
      [&](const AnyArgs& args) {
        std::lock_guard<std::mutex> lock(mutex);
        auto [parsed, index] = DASHFragmentEventMessageEvent::read(args);
        message.emplace(parsed, index);
        order.push_back("emsg");
      },
      Dispatcher::kMainThread);
  auto completeEvents = Broker::subscribe(
      FragmentLoaderCompleteEvent::kName,
      [&](const AnyArgs&) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("complete");
      },
      Dispatcher::kMainThread);

  auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions());
  auto answers = std::make_shared<Answers>();
  const FragmentLocator init = manifest->getInitializationLocators()[0].locator;
  // With the init segment in place first, the fragment can be parsed as soon as it arrives.
  // Nothing is waiting yet, so the returned count is of no interest here.
  deliverInitAndTrigger(loader, init, test::readFileBytes(content.folder + "/" + content.inits[0]),
                        answers);
  load(*loader, manifest->getAllFragments()[0][2], answers);
  ASSERT_TRUE(answers->waitFor(1));
  EXPECT_TRUE(answers->snapshot()[0].loaded) << answers->snapshot()[0].error;
  // The answer is given on the IO pool but the events are delivered on the main pool, so having
  // the answer does not mean that the subscribers have run.
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"emsg", "complete"}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->second, 2u);
  EXPECT_EQ(message->first.schemeIdUri, "urn:plenkor:test:emsg");
  EXPECT_EQ(message->first.value, "1");
  EXPECT_EQ(message->first.boxPosition, 0u);
}

TEST_F(DASHUrlFragmentLoaderTest, SilentChunkHeaderIsNotedOnlyForTheExactValue) {
  const test::DashContent content = makeDash("urlsilent", "&bitrates=64k");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  const FragmentLocator first = manifest->getAllFragments()[0][0];
  const std::string segment = content.folder + "/urlsilent-chunk-0-00001.m4s";
  struct Case {
    const char* name;
    const char* value;
    bool logged;
  };
  // The header name matches in either spelling, but the value must be exactly "true": "TRUE" and
  // "yes" load the fragment without the log line.
  const Case cases[] = {
      {"X-TVN-DASH-SILENT-CHUNK", "true", true},
      {"x-tvn-dash-silent-chunk", "true", true},
      {"x-tvn-dash-silent-chunk", "TRUE", false},
      {"x-tvn-dash-silent-chunk", "yes", false},
  };
  LogLevelGuard level;
  // The level is set to Debug before the loader is used, so that the silent-chunk line is not
  // filtered out before the capture sees it.
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions());
  auto answers = std::make_shared<Answers>();
  const FragmentLocator init = manifest->getInitializationLocators()[0].locator;
  deliverInitAndTrigger(loader, init, test::readFileBytes(content.folder + "/" + content.inits[0]),
                        answers);
  test::ServedFiles served(service());
  // Serves as file number, offset of the locator index and running total of answers. It moves on
  // inside waitFor(): the first case loads with index 40 while this is 0, then waits for a total
  // of 1.
  uint32_t index = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.name) + ": " + each.value);
    const std::string name = "urlsilent-" + std::to_string(index) + ".m4s";
    test::ServedFileOptions options;
    // The second header is unrelated; the flag has to be found among other headers.
    options.headers = {{each.name, each.value}, {"X-Cache", "TCP_HIT"}};
    served.add(name, segment, options);
    // A new capture for each case keeps the count to this one request, so a line from an earlier
    // case cannot satisfy a later one.
    LogCapture log;
    FragmentLocator locator = first;
    locator.uri = URI(served.httpsUrl(name));
    locator.index = 40 + index;
    load(*loader, locator, answers);
    ASSERT_TRUE(answers->waitFor(++index));
    EXPECT_TRUE(answers->snapshot().back().loaded);
    // Uses locator.index because the counter has already moved on to the next case.
    EXPECT_EQ(log.containing("Received a silent chunk. Fragment: #" + std::to_string(locator.index))
                  .size(),
              each.logged ? 1u : 0u);
  }
}

TEST_F(DASHUrlFragmentLoaderTest, FailedAndMalformedResponsesReachOnFailed) {
  const test::DashContent content = makeDash("urlfail", "&bitrates=64k");
  ASSERT_TRUE(content.made);
  const std::string segment = content.folder + "/urlfail-chunk-0-00001.m4s";
  test::MediaFolder media("plenkor-dash-url");
  const std::string tail = media.path("tail.m4s");
  // A whole segment followed by three zero bytes. A box header needs at least eight bytes, so the
  // rest cannot be read as a box and the body does not divide into whole boxes.
  ASSERT_TRUE(test::writeFileBytes(tail, test::readFileBytes(segment) + std::string(3, '\0')));
  test::ServedFiles served(service());
  served.add("urlfail-tail.m4s", tail);
  served.add("urlfail-missing.m4s", segment, test::withSteps({"404"}));

  std::atomic<int> completions{0};
  auto completeEvents = Broker::subscribe(
      FragmentLoaderCompleteEvent::kName, [&](const AnyArgs&) { ++completions; },
      Dispatcher::kMainThread);
  auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions());
  auto answers = std::make_shared<Answers>();
  LogCapture log;
  // No init segment is given in this test, so the malformed body has to be refused on arrival; if
  // it were queued first, the wait below would time out.
  load(*loader, locatorFor(served.httpsUrl("urlfail-tail.m4s"), 7), answers);
  // Waiting here before the second load fixes the order of the list: entry 0 is the malformed
  // body, entry 1 the 404.
  ASSERT_TRUE(answers->waitFor(1));
  load(*loader, locatorFor(served.httpsUrl("urlfail-missing.m4s"), 8), answers);
  ASSERT_TRUE(answers->waitFor(2));
  const auto list = answers->snapshot();
  EXPECT_EQ(list[0].error, Error::kFileFormat);
  // The HTTP exchange itself succeeded, so the status stays 200 next to a file format error. A
  // caller has to look at the error, not at the status, to see what went wrong.
  EXPECT_EQ(list[0].status, 200);
  EXPECT_EQ(log.containing(" Malformed fragment received for track: dashurl://track/url from url: ")
                .size(),
            1u);
  EXPECT_FALSE(list[1].loaded);
  EXPECT_TRUE(list[1].error.isError());
  EXPECT_EQ(list[1].status, 404);
  EXPECT_EQ(log.containing("[HTTP Status: 404, Duration: ").size(), 1u);
  // A completion event would be delivered on the main pool. Without the drain, the zero below
  // could just mean that it had not arrived yet.
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(completions.load(), 0);
}

// Reads four bytes, most significant first: 00 00 01 10 gives 272. The cast to uint8_t matters
// because a char of 0x80 or above may be negative and would fill the upper bits when widened. The
// caller must keep at + 3 inside the string.
uint32_t be32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The reverse of be32At(): 272 is stored as 00 00 01 10. It overwrites four bytes that must
// already exist and never makes the string longer.
void putBe32(std::string& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// ffmpeg's encrypted fragments keep their sample encryption data in the
// moov; the service's packager puts it into each fragment's traf. This adds
// such a senc box (one zero IV per sample of the trun) to the first traf.
std::string withSencInFirstTraf(std::string file) {
  // A box starts with a four-byte size followed by its type, so the box begins four bytes before
  // the name found. Each search starts at the enclosing box, which keeps it to the first fragment.
  // The file must hold all three boxes.
  const size_t moof = file.find("moof") - 4;
  const size_t traf = file.find("traf", moof) - 4;
  const size_t trun = file.find("trun", traf) - 4;
  // The sample count of a trun follows its size, type and version with flags, four bytes each,
  // hence offset 12.
  const uint32_t samples = be32At(file, trun + 12);
  // The senc header: size at 0, type at 4, version and flags at 8, sample count at 12. Leaving
  // version and flags zero means that no subsample table follows the IVs.
  std::string senc(16, '\0');
  // Each sample gets an eight-byte IV, so 43 samples would make a box of 16 + 43 * 8 = 360 bytes.
  putBe32(senc, 0, 16 + samples * 8);
  senc.replace(4, 4, "senc");
  putBe32(senc, 12, samples);
  senc += std::string(samples * 8, '\0');
  const uint32_t trafSize = be32At(file, traf);
  // The box goes in right behind the last child of the traf. The traf and moof headers lie before
  // that point, so their offsets still hold for the size updates below.
  file.insert(traf + trafSize, senc);
  // Both enclosing boxes grow by the size of the new one. If either size kept its old value, a
  // parser would end that box too early and read the next header from the wrong place.
  putBe32(file, traf, trafSize + static_cast<uint32_t>(senc.size()));
  putBe32(file, moof, be32At(file, moof) + static_cast<uint32_t>(senc.size()));
  return file;
}

TEST_F(DASHUrlFragmentLoaderTest, AProtectedFragmentWithoutSessionsFailsAtOnceAndIsNeverQueued) {
  test::MediaFolder media("plenkor-dash-cenc");
  // ffmpeg takes the fragment duration in microseconds, so the two seconds of tone are cut into
  // fragments of about one second. Only the first of them is given a senc box below.
  const std::string made = media.makeTone(
      "cenc.mp4", 44100, 2.0,
      {"-c:a", "aac", "-encryption_scheme", "cenc-aes-ctr", "-encryption_key",
       "00112233445566778899aabbccddeeff", "-encryption_kid", "0123456789abcdef0123456789abcdef",
       "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000"});
  ASSERT_FALSE(made.empty());
  const std::string encrypted = media.path("cenc-senc.mp4");
  ASSERT_TRUE(test::writeFileBytes(encrypted, withSencInFirstTraf(test::readFileBytes(made))));
  test::ServedFiles served(service());
  served.add("cenc-fragment.mp4", encrypted);
  auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions());
  auto answers = std::make_shared<Answers>();
  LogCapture log;
  // No init segment is ever given: a queued fragment would never be answered.
  load(*loader, locatorFor(served.httpsUrl("cenc-fragment.mp4"), 3), answers);
  ASSERT_TRUE(answers->waitFor(1));
  const Answer answer = answers->snapshot()[0];
  EXPECT_EQ(answer.error, Error::kFragmentBuilderFailed);
  // The download itself worked, so the builder error comes with status 200.
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.onIoPool);
  EXPECT_EQ(log.containing("Received encrypted fragment with no DRM session provided").size(), 1u);
}

TEST_F(DASHUrlFragmentLoaderTest, LateCompletionsAndQueuedFragmentsOfADestroyedLoaderCallNothing) {
  const test::DashContent content = makeDash("urllate", "&bitrates=64k");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  auto answers = std::make_shared<Answers>();
  LogCapture log;
  auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions());
  const auto fragments = manifest->getAllFragments()[0];
  // Two wait in the queue (no init segment), then the loader goes while
  // three more are in flight.
  load(*loader, fragments[0], answers);
  load(*loader, fragments[1], answers);
  // Waits until both bodies have arrived and their completions have run, so these two are held in
  // the loader when it is destroyed and are not still downloading.
  ASSERT_TRUE(waitForLines(log, kReceived, 2));
  for (size_t i = 2; i < fragments.size(); ++i) load(*loader, fragments[i], answers);
  // Drops the test's reference right after the last three loads are started, so their completions
  // have to cope with a loader that is gone.
  loader.reset();
  // The total of five includes the two lines from before. It shows that the late completions did
  // run, so the empty list below means they were dropped and not merely slow.
  ASSERT_TRUE(waitForLines(log, kReceived, fragments.size()));
  EXPECT_TRUE(answers->snapshot().empty());
}

// Bytes handed to the base directly on the IO pool, as both loaders do once
// a body is in.
TEST_F(DASHUrlFragmentLoaderTest, TheQueueKeepsArrivalOrderAndSingleInfoServesEveryQuality) {
  const test::DashContent content = makeDash("urlorder", "&bitrates=64k,96k");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  const auto inits = manifest->getInitializationLocators();
  const auto all = manifest->getAllFragments();
  // Takes the last part of the URL with its slash, so it can be appended to the folder to read the
  // same segment from disk.
  auto bytesOf = [&](const FragmentLocator& locator) {
    const std::string url = locator.uri.toString();
    return test::readFileBytes(content.folder + url.substr(url.rfind('/')));
  };
  auto initBytes = [&](int quality) {
    return test::readFileBytes(content.folder + "/" + content.inits[static_cast<size_t>(quality)]);
  };
  auto answers = std::make_shared<Answers>();
  auto deliver = [&](DASHFragmentLoader& loader, const FragmentLocator& locator,
                     const std::string& bytes) {
    // Puts quality and index in one number: fragment 0 of quality 1 becomes 100, fragment 1 of
    // quality 0 becomes 1. This stays unique while indices are below 100.
    const uint32_t tag = static_cast<uint32_t>(locator.representationIndex) * 100 + locator.index;
    loader.onFragmentDownloaded(
        Http::Request(locator.uri), bytes, locator, 200, TrackComponentFetchResults(),
        [answers, tag](const Http::Request&, std::shared_ptr<Fragment> fragment) {
          answers->add({tag, fragment && !fragment->getError().isError(), Error(Error::kNoError),
                        200, true});
        },
        [answers, tag](const Http::Request&, const Error& error, uint16_t status) {
          answers->add({tag, false, error, status, true});
        });
  };

  auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions());
  // Quality 0 could be parsed at once, but a fragment of quality 1, which has no init segment yet,
  // arrives ahead of it. All three wait: the queue does not let later entries overtake a blocked
  // one.
  ASSERT_TRUE(test::runOn(Dispatcher::kIOThread, [&] {
    loader->onInitSegmentLoaded(inits[0].locator, initBytes(0), inits[0].bandwidth, nullptr);
    deliver(*loader, all[1][0], bytesOf(all[1][0]));
    deliver(*loader, all[0][0], bytesOf(all[0][0]));
    deliver(*loader, all[0][1], bytesOf(all[0][1]));
  }));
  EXPECT_TRUE(answers->snapshot().empty()) << "held behind the quality without an init segment";
  ASSERT_TRUE(test::runOn(Dispatcher::kIOThread, [&] {
    loader->onInitSegmentLoaded(inits[1].locator, initBytes(1), inits[1].bandwidth, nullptr);
    loader->triggerParsing();
  }));
  std::vector<uint32_t> order;
  for (const Answer& answer : answers->snapshot()) {
    EXPECT_TRUE(answer.loaded) << answer.index;
    order.push_back(answer.index);
  }
  // Arrival order, not sorted by quality or index: the quality 1 fragment came first and is
  // answered first.
  EXPECT_EQ(order, (std::vector<uint32_t>{100, 0, 1}));

  // The download fallback: the first of the given infos serves a fragment
  // of any quality; the second is ignored.
  answers->list.clear();
  auto fallback = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions());
  // If the second info were the one used, its text would be taken for an init segment and the
  // fragment could not load.
  fallback->setFragmentInfos(
      {DASHFragmentInfo{initBytes(0), std::make_shared<FragmentBuilder>(), nullptr},
       DASHFragmentInfo{"not an init segment", std::make_shared<FragmentBuilder>(), nullptr}});
  FragmentLocator elsewhere = all[0][2];
  // Only two qualities exist, so index 5 matches none of them. A lookup by quality would find
  // nothing, and the load shows that the single info is used whatever the index.
  elsewhere.representationIndex = 5;
  ASSERT_TRUE(test::runOn(Dispatcher::kIOThread,
                          [&] { deliver(*fallback, elsewhere, bytesOf(all[0][2])); }));
  // The answer is there as soon as the task ends, without a call to triggerParsing(): once an info
  // is set, a fragment is parsed on delivery.
  ASSERT_EQ(answers->snapshot().size(), 1u);
  EXPECT_TRUE(answers->snapshot()[0].loaded);
}

}  // namespace
}  // namespace plenkor
