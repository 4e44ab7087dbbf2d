// Media for the streaming tests, made once per test program by the ffmpeg
// program in a temporary folder: a 10 s AAC sine in MP4, the same audio as a
// fragmented MP4 and as a cenc-aes-ctr encrypted MP4 (test key below).
// Plus a small demuxer that turns a file into Fragments the way the fragment
// builder does (packet times in ms, codec context with its packet time base).
#pragma once

#include "decode/Fragment.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
struct AVCodecContext;
}

namespace plenkor {
namespace test {

inline constexpr char kTestKeyHex[] = "00112233445566778899aabbccddeeff";
inline constexpr char kTestKeyIdHex[] = "0123456789abcdef0123456789abcdef";

struct StreamingTestMedia {
  std::string aacPath;         // AAC in a plain MP4
  std::string fragmentedPath;  // the same packets in a fragmented MP4
  std::string encryptedPath;   // the same packets encrypted (cenc-aes-ctr), plain MP4
};

// Made on first use; empty paths (and a test failure) when ffmpeg failed.
const StreamingTestMedia& streamingTestMedia();

// One demuxed audio packet: its bytes, time in ms and the IV that the demuxer
// reports for an encrypted sample (empty otherwise).
struct DemuxedPacket {
  std::string data;
  int64_t timestampMs = 0;
  std::string iv;
};

std::vector<DemuxedPacket> demuxPackets(const std::string& path);

// The audio of the file as consecutive fragments of `packetsPerFragment`
// packets, indexes from 0, all sharing one codec context.
std::vector<Fragment::Ptr> demuxFragments(const std::string& path, size_t packetsPerFragment);

}  // namespace test
}  // namespace plenkor
