/*
 * Makes the tone files once and does the arithmetic that predicts which byte ranges a download
 * asks for. Walking a file's bytes gives its top-level boxes, a lookup by type picks one, and its
 * offset and size become the ends of Range headers.
 */
#include "progressive/ParserMediaSupport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace plenkor {
namespace test {
namespace {

// The caller checks that offset + count stays within the bytes. 00 00 01 02 gives 258; the
// unsigned cast keeps bytes from 0x80 up from being sign-extended.
uint64_t bigEndian(const std::string& bytes, uint64_t offset, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

}  // namespace

const ParserMedia& parserMedia() {
  static MediaFolder* folder = new MediaFolder("plenkor-parser");
  static const ParserMedia media = [] {
    ParserMedia made;
    const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "128k"};
    made.moovFront =
        folder->makeTone("front.m4a", 44100, 65, joinArgs({aac, {"-movflags", "+faststart"}}));
    made.moovEnd = folder->makeTone("end.m4a", 44100, 65, aac);
    made.small = folder->makeTone("small.m4a", 44100, 4, aac);
    made.mp3 = folder->makeTone("tagged.mp3", 44100, 35,
                                {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3",
                                 "-metadata", "title=Parser tone"});
    return made;
  }();
  // The folder goes with the program.
  static const struct Cleanup {
    ~Cleanup() { delete folder; }
  } cleanup;
  return media;
}

std::vector<TopBox> topLevelBoxes(const std::string& bytes) {
  std::vector<TopBox> boxes;
  uint64_t offset = 0;
  while (offset + 8 <= bytes.size()) {
    TopBox box;
    box.offset = offset;
    box.size = bigEndian(bytes, offset, 4);
    box.type = bytes.substr(offset + 4, 4);
    // A 32-bit size of 1 means the real size follows as 64 bits behind the type.
    if (box.size == 1 && offset + 16 <= bytes.size()) box.size = bigEndian(bytes, offset + 8, 8);
    // A size of 0 would keep the walk on the same box forever, so the list ends here.
    if (box.size < 8) break;
    boxes.push_back(box);
    offset += box.size;
  }
  return boxes;
}

const TopBox* findBox(const std::vector<TopBox>& boxes, const std::string& type) {
  for (const TopBox& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

uint64_t audioStartOf(const std::string& bytes) {
  if (bytes.size() >= 10 && bytes.compare(0, 3, "ID3") == 0) {
    uint64_t size = 0;
    // ID3 sizes hold seven bits a byte: 00 00 02 01 is 2 * 128 + 1 = 257, so the audio starts at
    // 267.
    for (size_t i = 6; i < 10; ++i)
      size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7Fu);
    return 10 + size;
  }
  const std::vector<TopBox> boxes = topLevelBoxes(bytes);
  const TopBox* mdat = findBox(boxes, "mdat");
  return mdat != nullptr ? mdat->offset + 8 : bytes.size();
}

std::string rangeHeader(uint64_t first, uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

std::vector<std::string> sequentialRanges(uint64_t start, uint64_t end, uint64_t fetch) {
  std::vector<std::string> out;
  // From 0 to 600000 by 262144: 0-262143, 262144-524287, 524288-599999. A start at or past the end
  // gives no range; fetch must not be 0.
  for (uint64_t at = start; at < end; at += fetch)
    out.push_back(rangeHeader(at, std::min(at + fetch, end) - 1));
  return out;
}

std::string parserSettings(const std::string& progressiveMembers) {
  return "{\"zarnel\":{\"network\":{\"timeoutSeconds\":10,"
         "\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":20},"
         "\"streaming\":{\"retryIntervalMS\":20,\"maxTimeMS\":2000}}},"
         "\"progressive\":{" +
         progressiveMembers + "}}}";
}

}  // namespace test
}  // namespace plenkor
