// The seeded fault campaign: each seed draws one play (road, content, fault,
// position, link), plays it with plenkor-play from the loopback service at
// the product's own settings and has the judge account for every frame of
// it. CI runs a fixed slice of seeds; a seed that fails today is a named,
// disabled row of its own until the engine is mended, its name saying the
// seed and the fault. scripts/campaign runs any number of draws and prints
// the table of outcomes by dimension.
#include "campaign/Campaign.h"
#include "support/MediaTool.h"
#include "support/PlayProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Draws run side by side: each is mostly waiting for its play (a throttled
// link, a cut, a retry's interval, a live edge, all in real time) and keeps
// about a fifth of a core busy, so six of them fill two cores without a draw
// waiting long for one.
constexpr size_t kSliceJobs = 6;

class PlayCampaignTest : public test::PlayProgramFixture {
 protected:
  // The draws, `jobs` at a time; `ended` is told of each
  // as it ends (on the thread that ran it, one at a time).
  std::vector<test::DrawResult> runDraws(
      const std::vector<test::Draw>& draws, size_t jobs,
      const std::function<void(const test::DrawResult&)>& ended = {}) {
    std::vector<test::DrawResult> results(draws.size());
    std::atomic<size_t> next{0};
    std::mutex telling;
    const auto work = [&] {
      for (size_t i = next++; i < draws.size(); i = next++) {
        results[i] = test::runDraw(
            service(), draws[i],
            mMedia.path("draw-" + std::to_string(i) + "-" + std::to_string(draws[i].seed)));
        if (ended) {
          const std::lock_guard<std::mutex> lock(telling);
          ended(results[i]);
        }
      }
    };
    std::vector<std::future<void>> workers;
    for (size_t j = 0; j < std::min(jobs, draws.size()); ++j)
      workers.push_back(std::async(std::launch::async, work));
    for (std::future<void>& worker : workers) worker.get();
    return results;
  }

  void expectAccounted(const test::Draw& draw) {
    const test::DrawResult result = runDraws({draw}, 1).front();
    EXPECT_TRUE(result.setupError.empty()) << result.report();
    EXPECT_TRUE(result.accounted()) << result.report();
  }

  test::MediaFolder mMedia{"plenkor-campaign"};
};

// Seeds whose plays are accounted for on today's engine, and quick: none
// waits out a deadline of the default settings. The seeds from 5 on were
// rows of plays the engine did not account for, until it was mended; 373 (an
// MP3 at 44.1 kHz, a cut of 20 s) brings the values no other seed took.
const uint64_t kSlice[] = {2,   3,   9,   11, 12, 13,  14,  18,  21,  41,  42,  43,  47,  52,
                           55,  59,  67,  72, 81, 91,  103, 108, 110, 118, 119, 122, 124, 125,
                           263, 265, 273, 5,  16, 28,  29,  35,  48,  150, 151, 60,  58,  100,
                           283, 25,  19,  34, 32, 288, 36,  10,  349, 361, 117, 373};
// Seeds whose plays, with no fault, cover the roads.
const uint64_t kHealthySlice[] = {53, 3, 10, 37, 81, 79, 56, 21, 4, 11};
// Live seeds (drawLivePlay) accounted for and quick: a live play lasts as
// long as its audio. The seeds from 2 on refused or cut a segment and were
// rows of their own until the recovery told no error.
const uint64_t kLiveSlice[] = {9, 28, 33, 2, 7, 12, 13};

// Together the slice's draws take every value of every dimension at least
// once: each road, fault, position and link, AAC, FLAC and MP3 at 44.1 and
// 48 kHz, segments of 1 to 6 s, each status and each length of cut. Only the
// live road's faults that wait out a transport or recovery limit (a lying
// length, a body at one byte a second, a refusal for ever) are left to the
// row below.
TEST_F(PlayCampaignTest, EveryDrawOfTheFixedSliceIsAccountedFor) {
  std::vector<test::Draw> draws;
  // The live draws last as long as their audio, the longest of the slice:
  // they start first, so that the slice does not end on one of them alone.
  for (uint64_t seed : kLiveSlice) draws.push_back(test::drawLivePlay(seed));
  for (uint64_t seed : kSlice) draws.push_back(test::drawPlay(seed));
  for (uint64_t seed : kHealthySlice) draws.push_back(test::healthyPlay(seed));
  const std::vector<test::DrawResult> results =
      runDraws(draws, kSliceJobs,
               [](const test::DrawResult& result) { std::cout << result.report() << std::flush; });
  for (const test::DrawResult& result : results) {
    EXPECT_TRUE(result.accounted()) << result.report();
  }
  std::cout << test::campaignTable(results);
}

// The draws of the environment's campaign: PLENKOR_CAMPAIGN_DRAWS draws from
// seed PLENKOR_CAMPAIGN_SEED (default 1) on, one in eleven of them live (every one with
// PLENKOR_CAMPAIGN_LIVE set), PLENKOR_CAMPAIGN_JOBS at a time (default 4); the table goes to
// standard output and to the file PLENKOR_CAMPAIGN_TABLE when set. Run by scripts/campaign.
TEST_F(PlayCampaignTest, DISABLED_Campaign) {
  const char* drawCount = std::getenv("PLENKOR_CAMPAIGN_DRAWS");
  const char* first = std::getenv("PLENKOR_CAMPAIGN_SEED");
  const char* jobs = std::getenv("PLENKOR_CAMPAIGN_JOBS");
  const uint64_t count = drawCount != nullptr ? std::strtoull(drawCount, nullptr, 10) : 100;
  const uint64_t from = first != nullptr ? std::strtoull(first, nullptr, 10) : 1;
  std::vector<test::Draw> draws;
  if (std::getenv("PLENKOR_CAMPAIGN_LIVE") != nullptr) {
    for (uint64_t seed = from; seed < from + count; ++seed)
      draws.push_back(test::drawLivePlay(seed));
  } else {
    draws = test::campaignDraws(from, count);
  }
  const std::vector<test::DrawResult> results =
      runDraws(draws, jobs != nullptr ? std::max<size_t>(std::strtoull(jobs, nullptr, 10), 1) : 4,
               [](const test::DrawResult& result) { std::cout << result.report() << std::flush; });
  const std::string table = test::campaignTable(results);
  std::cout << "\n" << table;
  if (const char* file = std::getenv("PLENKOR_CAMPAIGN_TABLE")) {
    std::ofstream(file) << table;
  }
  for (const test::DrawResult& result : results) {
    EXPECT_TRUE(result.accounted()) << result.draw.describe();
  }
}

// A plain file whose second answer is an HTML page fails once, after every
// sample of the first answer: the engine's first range, not the half of the
// file that the fault's first step would have let through.
TEST_F(PlayCampaignTest, Seed82_ProgressiveFlacHtml200AtMidBody) {
  expectAccounted(test::drawPlay(82));
}

// A plain file whose connection closes right after the headers mid-body is
// resumed and heard exactly, with no error record: what was mended is told
// as information.
TEST_F(PlayCampaignTest, Seed127_ProgressiveMp3ClosedAfterHeadersAtMidBody) {
  expectAccounted(test::drawPlay(127));
}
TEST_F(PlayCampaignTest, Seed130_ProgressiveMp3ClosedAfterHeadersAtMidBody) {
  expectAccounted(test::drawPlay(130));
}

// A live segment that never arrives whole (a body at one byte a second, a
// lying length) or is refused for ever (500) is passed over, told once in a
// warning and a metric with the segment's own span, and the rest is heard
// exactly, with no error record: the play plays on. Each waits out the
// transport's or the live recovery's own limits at their default settings,
// so they are kept out of the slice and play side by side here.
TEST_F(PlayCampaignTest, LiveSegmentsThatNeverArriveArePassedOverOnce) {
  const uint64_t seeds[] = {1 /* lying length at last */, 14 /* 1 B/s body at first */,
                            41 /* 500 for ever at first */};
  std::vector<test::Draw> draws;
  for (uint64_t seed : seeds) draws.push_back(test::drawLivePlay(seed));
  for (const test::DrawResult& result : runDraws(draws, std::size(seeds))) {
    EXPECT_TRUE(result.setupError.empty()) << result.report();
    EXPECT_TRUE(result.accounted()) << result.report();
  }
}

}  // namespace
}  // namespace plenkor
