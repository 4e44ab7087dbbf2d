// Single-file DASH with a segment index, as the tests make it: ffmpeg's dash
// muxer writes one file per representation with a global sidx box
// ("-single_file 1 -global_sidx 1") but lists its segments in a SegmentList;
// the manifest is rewritten to the SegmentBase form, whose byte ranges come
// from the file's own top-level boxes.
#pragma once

#include "support/MediaTool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

struct TopLevelBox {
  std::string type;
  uint64_t start = 0;
  uint64_t size = 0;
};

// The boxes that follow one another from the file's start (32-bit sizes).
inline std::vector<TopLevelBox> topLevelBoxes(const std::string& bytes) {
  std::vector<TopLevelBox> boxes;
  uint64_t at = 0;
  while (at + 8 <= bytes.size()) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<uint8_t>(bytes[at + i]);
    if (size < 8 || at + size > bytes.size()) break;
    boxes.push_back({bytes.substr(at + 4, 4), at, size});
    at += size;
  }
  return boxes;
}

inline std::optional<TopLevelBox> findTopLevelBox(const std::string& bytes,
                                                  const std::string& type) {
  for (const TopLevelBox& box : topLevelBoxes(bytes)) {
    if (box.type == type) return box;
  }
  return std::nullopt;
}

// The SegmentBase element of a file: its initialisation is everything
// before the sidx box, its index the box. Empty without a sidx box.
inline std::string segmentBaseOf(const std::string& bytes) {
  const std::optional<TopLevelBox> sidx = findTopLevelBox(bytes, "sidx");
  if (!sidx || sidx->start == 0) return std::string();
  return "<SegmentBase indexRange=\"" + std::to_string(sidx->start) + "-" +
         std::to_string(sidx->start + sidx->size - 1) + "\"><Initialization range=\"0-" +
         std::to_string(sidx->start - 1) + "\"/></SegmentBase>";
}

// ffmpeg's manifest with each representation's SegmentList replaced by the
// SegmentBase of the file its BaseURL names (in `folder`). Empty when a
// representation has no such file or the file no sidx box.
inline std::string withSegmentBases(std::string mpd, const std::string& folder) {
  size_t at = 0;
  while ((at = mpd.find("<BaseURL>", at)) != std::string::npos) {
    const size_t nameStart = at + 9;
    const size_t nameEnd = mpd.find("</BaseURL>", nameStart);
    const size_t listStart = mpd.find("<SegmentList", nameEnd);
    const size_t listEnd = mpd.find("</SegmentList>", listStart);
    if (nameEnd == std::string::npos || listStart == std::string::npos ||
        listEnd == std::string::npos) {
      return std::string();
    }
    const std::string segmentBase =
        segmentBaseOf(readFileBytes(folder + "/" + mpd.substr(nameStart, nameEnd - nameStart)));
    if (segmentBase.empty()) return std::string();
    mpd.replace(listStart, listEnd + 14 - listStart, segmentBase);
    at = listStart + segmentBase.size();
  }
  return mpd;
}

// A 440 Hz tone of `seconds` (48 kHz stereo AAC, 2 s segments) as ffmpeg's
// single files with a global sidx in `folder`: m.mpd and m-stream<N>.mp4,
// one representation for each bit rate ("64k"). False when ffmpeg failed.
inline bool makeSegmentIndexedDash(const std::string& folder, int seconds,
                                   const std::vector<std::string>& bitrates) {
  const std::string tone =
      "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds);
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", tone, "-ac", "2"};
  if (bitrates.size() == 1) {
    arguments.insert(arguments.end(), {"-c:a", "aac", "-b:a", bitrates[0]});
  } else {
    for (size_t i = 0; i < bitrates.size(); ++i) arguments.insert(arguments.end(), {"-map", "0"});
    arguments.insert(arguments.end(), {"-c:a", "aac"});
    for (size_t i = 0; i < bitrates.size(); ++i) {
      arguments.insert(arguments.end(), {"-b:a:" + std::to_string(i), bitrates[i]});
    }
    // One ladder: an adaptation set is one, and ffmpeg makes a set per
    // stream unless told.
    arguments.insert(arguments.end(), {"-adaptation_sets", "id=0,streams=a"});
  }
  arguments.insert(arguments.end(), {"-f", "dash", "-single_file", "1", "-global_sidx", "1",
                                     "-seg_duration", "2", folder + "/m.mpd"});
  return runFfmpeg(arguments).succeeded();
}

}  // namespace test
}  // namespace plenkor
