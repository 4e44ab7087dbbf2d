// Manifests of each addressing form, with the values the tests expect of them
// worked out by hand in the comments.
#pragma once

#include <string>

#include "MpdTestSupport.h"

namespace plenkor::testing {

// Segment list addressing in encoded form, base URLs at every level, two
// protections. Durations at 48 kHz: 48000, 48000, 24000 (starts 0, 48000,
// 96000; total 120000). Ranges: init 0-999, media 1000-4999, 5000-9999,
// 10000-14999.
inline std::string encodedSegmentListManifest() {
  // The encoded texts are hexadecimal. A duration is 8 digits and a semicolon, so 0000bb80 is
  // 48000 and 00005dc0 is 24000; a range gives its first and last byte, both inclusive, so
  // 3e8-1387 is 1000-4999. There are four ranges for three durations because the first pair is the
  // initialization. Keep both lists and mediaPresentationDuration in step: 120000 ticks at 48000
  // per second make the PT2.5S given below. The extra attributes begin with a space, which
  // separates them from the ones they follow.
  return mpdDocument(
      "<BaseURL>https://cdn.example/</BaseURL>"
      "<Period id=\"p0\" start=\"PT0S\">"
      "<BaseURL>period/</BaseURL>"
      "<AdaptationSet mimeType=\"audio/mp4\" lang=\"en\" contentType=\"audio\" par=\"16:9\" "
      "group=\"1\" "
      "segmentAlignment=\"true\" subsegmentAlignment=\"1\" bitstreamSwitching=\"false\" "
      "startWithSAP=\"1\" "
      "subsegmentStartsWithSAP=\"2\">"
      "<BaseURL>set/</BaseURL>"
      "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\" "
      "cenc:default_KID=\"0f2b7c3a-1d4e-4f5a-8b6c-7d8e9f0a1b2c\"/>"
      "<ContentProtection schemeIdUri=\"urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED\">"
      "<cenc:pssh>AAAAQHBzc2gAAAAA</cenc:pssh>"
      "<tvn-music:groupId>group-7</tvn-music:groupId>"
      "<tvn-music:expires>2030-01-01T00:00:00Z</tvn-music:expires>"
      "</ContentProtection>"
      "<SupplementalProperty schemeIdUri=\"tvn-music:trackType\" value=\"HD\"/>"
      "<EncodedSegmentDurations timescale=\"48000\">\n  "
      "0000bb80;0000bb80;00005dc0;\n</EncodedSegmentDurations>"
      "<Representation id=\"flac-48\" codecs=\"flac\" bandwidth=\"1000000\" "
      "audioSamplingRate=\"48000\" "
      "mimeType=\"audio/mp4\" startWithSAP=\"1\" qualityRanking=\"2\">"
      "<AudioChannelConfiguration "
      "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
      "value=\"2\"/>"
      "<BaseURL>track.mp4</BaseURL>"
      "<SupplementalProperty schemeIdUri=\"tvn-music:bitDepth\" value=\"24\"/>"
      "<EncodedSegmentList timescale=\"48000\" duration=\"96000\">"
      "0000000000000000-00000000000003e7;00000000000003e8-0000000000001387;"
      "0000000000001388-000000000000270f;0000000000002710-0000000000003a97;"
      "</EncodedSegmentList>"
      "</Representation>"
      "</AdaptationSet>"
      "</Period>",
      std::string(kValidMpdAttributes) +
          " mediaPresentationDuration=\"PT2.5S\" maxSegmentDuration=\"PT1S\"");
}

// Plain segment list: durations at 44.1 kHz 88200, 88200, 44100; init 0-611;
// media 612-10611, 10612-20611, 20612-25611.
inline std::string plainSegmentListManifest() {
  // A segment has its own S element and its own SegmentURL here, so the two must stay equal in
  // number. At 44100 ticks per second the durations are 2 s, 2 s and 1 s. The ranges include their
  // last byte and follow on without a gap: 0-611 is 612 bytes, so media starts at 612, and then
  // come 10000, 10000 and 5000 bytes.
  return mpdDocument(
      "<Period>"
      "<AdaptationSet mimeType=\"audio/mp4\">"
      "<SegmentDurations timescale=\"44100\"><S d=\"88200\"/><S d=\"88200\"/><S "
      "d=\"44100\"/></SegmentDurations>"
      "<Representation id=\"aac\" codecs=\"mp4a.40.2\" bandwidth=\"128000\" "
      "audioSamplingRate=\"44100\">"
      "<SegmentList timescale=\"44100\" duration=\"88200\">"
      "<Initialization sourceURL=\"init.mp4\" range=\"0-611\"/>"
      "<SegmentURL media=\"seg-1.m4s\" mediaRange=\"612-10611\"/>"
      "<SegmentURL media=\"seg-2.m4s\" mediaRange=\"10612-20611\"/>"
      "<SegmentURL media=\"seg-3.m4s\" mediaRange=\"20612-25611\"/>"
      "</SegmentList>"
      "</Representation>"
      "</AdaptationSet>"
      "</Period>");
}

// Live template addressing: timeline (t 96000, d 48000, r 2), (t 240000,
// d 24000): starts 96000, 144000, 192000, 240000.
inline std::string templateManifest() {
  // An r of 2 adds two repeats to the first segment, so the first S covers 96000, 144000 and
  // 192000 and ends at 240000, exactly where the second S starts; changing d or r alone would open
  // a gap or an overlap. The document becomes dynamic by replacing the 13 characters of the static
  // type attribute, located in a second copy of the same text. That attribute must stay in
  // kValidMpdAttributes as written, since replace throws std::out_of_range when find returns npos.
  return mpdDocument(
      "<ProgramInformation>"
      "<Role schemeIdUri=\"urn:mpeg:mpegB:cicp:ProgramLoudness\" value=\"-14.5 LUFS\"/>"
      "</ProgramInformation>"
      "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" "
      "value=\"https://time.example/now\"/>"
      "<Period id=\"live\" start=\"PT1H\">"
      "<AdaptationSet mimeType=\"audio/mp4\">"
      "<InbandEventStream schemeIdUri=\"urn:mpeg:dash:event:2012\" value=\"-1\"/>"
      "<SegmentTemplate timescale=\"48000\" startNumber=\"7\" presentationTimeOffset=\"1000\" "
      "duration=\"96000\" "
      "media=\"seg-$RepresentationID$-$Number$.m4s\" "
      "initialization=\"init-$RepresentationID$.mp4\">"
      "<SegmentTimeline><S t=\"96000\" d=\"48000\" r=\"2\"/><S t=\"240000\" "
      "d=\"24000\"/></SegmentTimeline>"
      "</SegmentTemplate>"
      "<Representation id=\"aac-96\" codecs=\"mp4a.40.2\" bandwidth=\"96000\" "
      "audioSamplingRate=\"48000\"/>"
      "</AdaptationSet>"
      "</Period>",
      std::string(kValidMpdAttributes)
              .replace(std::string(kValidMpdAttributes).find("type=\"static\""), 13,
                       "type=\"dynamic\"") +
          " availabilityStartTime=\"2024-01-01T00:00:00Z\" minimumUpdatePeriod=\"PT30S\" "
          "suggestedPresentationDelay=\"PT6S\" timeShiftBufferDepth=\"PT5M\"");
}

}  // namespace plenkor::testing
