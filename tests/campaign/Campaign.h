// A seeded fault campaign: each seed draws one play (the road a track comes
// by, its content, a fault, where the fault meets the track, and the link's
// pace), makes its media with ffmpeg, serves it from the loopback service
// with the fault, plays it with plenkor-play at the product's own settings
// under a watchdog, and has the judge say whether the play is accounted for.
// A seed reproduces its play exactly.
#pragma once

#include "support/PlayJudge.h"
#include "support/TestService.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

enum class Road {
  kProgressiveAacFront,  // moov before the media data
  kProgressiveAacEnd,    // moov after it
  kProgressiveMp3,
  kProgressiveFlac,
  kDashList,
  kDashTemplate,
  kDashTimeline,
  kDashByteRanges,
  kHlsTs,
  kHlsFmp4,
  // A live DASH stream from the service's live origin, from its first
  // segment as each becomes available; its draws are seeded apart (see
  // drawLivePlay), so that adding the road changed no other seed's play.
  kLive,
};

enum class Fault {
  kNone,
  kCut,                 // the road goes quiet for some seconds mid-way
  kStall,               // one answer stops half-way and stays open and silent
  kGarbage,             // the file's bytes are random
  kUndecodable,         // the container is right, the audio random
  kCutEveryTime,        // every answer breaks off half-way
  kLyingLength,         // the body is whole, its Content-Length longer
  kEmptyBody,           // 200 with no body
  kStatusOnce,          // a status (403, 404, 410, 500, 503) once
  kStatusTimes,         // the same, a few times running
  kStatusForEver,       // the same, for ever
  kSlowBody,            // the body at one byte a second
  kSlowHeaders,         // the headers at one byte a second
  kClosedAfterHeaders,  // the connection closed after the headers, once
  kRedirect,            // a redirect to the service's other port, once
  kHtmlPage,            // an HTML page with 200
  kGzip,                // the manifest gzip-compressed, unasked
};

enum class Position { kManifest, kInit, kFirst, kMiddle, kLast, kMidBody };

enum class Link { kUnthrottled, kOnePointOne, kOnePointFive };

struct Draw {
  uint64_t seed = 0;
  Road road = Road::kDashList;
  bool flac = false;  // FLAC instead of AAC (on roads that carry both)
  int sampleRate = 48000;
  int segmentSeconds = 2;
  int segments = 6;
  Fault fault = Fault::kNone;
  int status = 500;
  int times = 1;  // the status's answers running (kStatusTimes)
  int cutSeconds = 5;
  Position position = Position::kMiddle;
  Link link = Link::kUnthrottled;

  // "seed 17: dash-list aac 48000 Hz 2 s x 6, 500 once at middle, 1.5x";
  // "live seed 3: live aac ..." for the live road's seeds.
  std::string describe() const;
};

// The play the seed draws; every choice comes from the seed alone.
Draw drawPlay(uint64_t seed);
// The live road's play of its own seed: a seed space of its own.
Draw drawLivePlay(uint64_t seed);
// The same play with no fault.
Draw healthyPlay(uint64_t seed);
// A campaign's `count` draws from seed `from` on: one in eleven (the share
// of one road of eleven) on the live road, with live seeds from `from` on,
// the others drawn by drawPlay with seeds from `from` on.
std::vector<Draw> campaignDraws(uint64_t from, uint64_t count);

const char* roadName(Road road);
const char* faultName(Fault fault);
const char* positionName(Position position);
const char* linkName(Link link);

struct DrawResult {
  Draw draw;
  PlayVerdict verdict;
  // Setting the play up failed (ffmpeg, the service): no verdict.
  std::string setupError;
  double wallSeconds = 0;
  // What plenkor-play printed.
  std::string output;
  bool accounted() const { return setupError.empty() && verdict.accounted(); }
  std::string report() const;
};

// Makes, serves, plays and judges the draw; `folder` is the draw's own.
DrawResult runDraw(const TestService& service, const Draw& draw, const std::string& folder);

// The table of draws by road, fault, position and link, with their
// accounted and unaccounted counts, and the unaccounted draws.
std::string campaignTable(const std::vector<DrawResult>& results);

}  // namespace test
}  // namespace plenkor
