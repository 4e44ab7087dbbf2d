// The media files and the environment the parser's download tests share: the
// files are made once per test program, the loopback service runs per suite,
// and each test starts pools, Broker, settings and the HTTP client of its own.
#pragma once

#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/ServedFiles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

struct ParserMedia {
  std::string moovFront;  // M4A, 65 s, moov in front of mdat
  std::string moovEnd;    // M4A, 65 s, moov behind mdat
  std::string small;      // M4A under the small-file size, moov behind mdat
  std::string mp3;        // MP3, 35 s, with an ID3v2 tag
};

// Made on first use, kept for the program's life.
const ParserMedia& parserMedia();

// One top-level MP4 box of a file.
struct TopBox {
  std::string type;
  uint64_t offset = 0;
  uint64_t size = 0;
};
std::vector<TopBox> topLevelBoxes(const std::string& bytes);
const TopBox* findBox(const std::vector<TopBox>& boxes, const std::string& type);
// The answer points into the list: it must outlive the call.
const TopBox* findBox(std::vector<TopBox>&&, const std::string&) = delete;

// Where a file's audio begins: behind its ID3 tag, or behind the boxes up to
// the media data of an MP4 file (the whole size when it has no mdat).
uint64_t audioStartOf(const std::string& bytes);

// The range size the download tests set ("zarnel.progressive.fetchSizeBytes").
constexpr uint32_t kTestFetchSize = 262144;

// "bytes=first-last".
std::string rangeHeader(uint64_t first, uint64_t last);
// The Range headers from `start` to `end`: one fetch size each, the last cut at the end.
std::vector<std::string> sequentialRanges(uint64_t start, uint64_t end, uint64_t fetch);

// The settings of a parser test: fast retries plus the progressive settings given.
std::string parserSettings(const std::string& progressiveMembers);

class ParserServiceFixture : public TestServiceFixture {
 protected:
  void TearDown() override { mEnvironment.reset(); }
  void startEnvironment(const std::string& progressiveMembers = "") {
    mEnvironment = std::make_unique<HttpEnvironment>(parserSettings(progressiveMembers));
  }
  ServedFiles files() const { return ServedFiles(service()); }

  std::unique_ptr<HttpEnvironment> mEnvironment;
};

}  // namespace test
}  // namespace plenkor
