// Fuzz entry for the manifest parser and the functions that read its tree.
// Built with libFuzzer when clang is available, otherwise linked with
// StandaloneFuzzDriver.cc (see ../extra.cmake). The file ends in .cc so that
// the test folder's *.cpp glob leaves it out of test_formats.
#include <fcntl.h>
#include <plenkor/DashMpd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MpdTreeEquality.h"

namespace {

using namespace plenkor;

// Caps the lookups made in each list, so that an input declaring a huge count does not slow the
// run.
constexpr uint32_t kMaxLookups = 64;

// Aborts so that the fuzzer sees a broken rule as a crash, and does so in builds where assert is
// compiled out.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Looks up one index more than the list or the cap holds: a count of 3 tries 0 to 3, a count of
// 100 tries 0 to 64. The lookups come before transcodeDurations, so they meet the list as the
// parser left it.
void exerciseDurations(MpdSegmentDurations* list) {
  if (list == nullptr) return;
  const uint32_t lookups = std::min(list->count, kMaxLookups) + 1;
  for (uint32_t i = 0; i < lookups; ++i) {
    uint32_t duration = 0;
    getDuration(list, i, &duration);
  }
  uint64_t start = 0;
  getTimestamp(list, lookups, &start);
  // Kept from before the transcoding, which works on the list in place; an empty list need not
  // have an array afterwards.
  const uint32_t count = list->count;
  if (transcodeDurations(list) == STATUS_SUCCESS && count > 0) {
    check(list->durations != nullptr && list->encoded == nullptr, "transcoded durations");
  }
}

// A range that is returned must have its first byte strictly below its last; failed lookups, such
// as the one past the end, are accepted. Transcoding comes last, after the list has been read as
// parsed.
void exerciseSegmentList(MpdSegmentList* list) {
  if (list == nullptr) return;
  const uint32_t lookups = std::min(list->rangeCount, kMaxLookups) + 1;
  for (uint32_t i = 0; i < lookups; ++i) {
    MpdMediaRange range{};
    if (getMediaRange(list, i, &range) == STATUS_SUCCESS)
      check(range.first < range.last, "ascending range");
  }
  transcodeMediaRanges(list);
}

void exerciseTemplate(MpdSegmentTemplate* segmentTemplate) {
  if (segmentTemplate == nullptr) return;
  // Small indexes, then the largest signed and unsigned 32-bit values, where start-time arithmetic
  // is most likely to overflow. The results are not checked.
  const uint32_t indexes[] = {0, 1, 2, 3, 100, 4096, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (uint32_t index : indexes) {
    uint64_t start = 0;
    uint32_t duration = 0;
    getTimestampFromTemplate(segmentTemplate, index, &start);
    getDurationFromTemplate(segmentTemplate, index, &duration);
  }
}

// Checks each count before the loop that relies on it, and that the base URL ends inside its
// array. The tree is changed on the way, because the lists in it are transcoded.
void exerciseTree(DashMpd* root) {
  if (root == nullptr || root->mpd == nullptr) return;
  MpdInfo* mpd = root->mpd;
  check(mpd->periodCount <= 10, "period count");
  for (uint32_t p = 0; p < mpd->periodCount; ++p) {
    MpdPeriod* period = mpd->periods[p];
    check(period->adaptationSetCount <= 1000, "adaptation set count");
    for (uint32_t a = 0; a < period->adaptationSetCount; ++a) {
      MpdAdaptationSet* set = period->adaptationSets[a];
      check(set->representationCount <= 30 && set->contentProtectionCount <= 10, "set counts");
      check(std::memchr(set->baseUrl, '\0', sizeof(set->baseUrl)) != nullptr, "terminated text");
      exerciseDurations(set->segmentDurations);
      exerciseTemplate(set->segmentTemplate);
      for (uint32_t r = 0; r < set->representationCount; ++r) {
        exerciseSegmentList(set->representations[r]->segmentList);
      }
    }
  }
}

// Parses the raw bytes, which need not end in a terminator, so the end pointer alone bounds the
// read. Bases 0 and 37 lie outside 2 to 36 and are left out of the round trip.
void exerciseIntegers(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + std::min<size_t>(size, 48);
  const uint32_t bases[] = {0, 2, 10, 16, 36, 37};
  for (uint32_t base : bases) {
    int32_t i32;
    int64_t i64;
    uint32_t u32;
    uint64_t u64;
    strtoi32(text, end, base, &i32);
    strtoi64(text, end, base, &i64);
    strtoui32(text, end, base, &u32);
    if (strtoui64(text, end, base, &u64) == STATUS_SUCCESS && base >= 2 && base <= 36) {
      // What formats must read back.
      char buffer[72];
      // Base 2 needs the most room: 64 digits and a terminator, 65 of the 72 bytes.
      uint32_t length = 0;
      check(ulltostr(u64, buffer, sizeof(buffer), base, &length) == STATUS_SUCCESS, "format");
      uint64_t back = 0;
      check(strtoui64(buffer, buffer + length, base, &back) == STATUS_SUCCESS && back == u64,
            "round trip");
    }
  }
  if (size >= 9) {
    uint64_t value;
    std::memcpy(&value, data, sizeof(value));
    char buffer[72];
    std::memset(buffer, '#', sizeof(buffer));
    // The size runs from 1 to 66, so the byte after it is still inside the array. A data[8] of 70
    // gives size 5 and base 2: the text may be cut short or refused, but buffer[5] must still be
    // '#', which is no digit in any base.
    const uint32_t bufferSize = 1 + data[8] % 66;
    ulltostr(value, buffer, bufferSize, 2 + data[8] % 35, nullptr);
    check(buffer[bufferSize] == '#', "formatting stays inside the buffer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser's diagnostics would drown the fuzzer's own output.
  if (std::getenv("PLENKOR_FUZZ_SHOW_OUTPUT") == nullptr) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      // Only stdout is redirected; the messages of check go to stderr and stay visible.
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  return 0;
}

// Parses the input twice and compares the results, which exposes leftover state or uninitialised
// memory, then walks the tree and repeats the work with the last argument set to 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exerciseIntegers(data, size);
  // Inputs above 4 MiB skip the parser, which also keeps the size within int32_t for the cast
  // below. The integer checks have already run, as they read 48 bytes at most.
  if (size > (1u << 22)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const auto length = static_cast<int32_t>(size);

  DashMpd* first = nullptr;
  DashMpd* second = nullptr;
  const int32_t firstStatus = parseDashManifest(&first, text, length, 0);
  const int32_t secondStatus = parseDashManifest(&second, text, length, 0);
  check(firstStatus == secondStatus, "same status twice");
  check((first != nullptr) == (firstStatus == STATUS_SUCCESS), "tree on success only");
  // This has to come before exerciseTree, which transcodes the lists of the first tree only and
  // would make the two differ.
  check(testing::firstDifference(first, second).empty(), "same tree twice");
  exerciseTree(first);
  freeDashManifest(first);
  freeDashManifest(second);

  DashMpd* validated = nullptr;
  if (parseDashManifest(&validated, text, length, 1) == STATUS_SUCCESS) {
    check(validated != nullptr && validated->mpd != nullptr, "validated tree");
    exerciseTree(validated);
  }
  // Outside the condition, so the pointer is handed back whether or not the parse succeeded.
  freeDashManifest(validated);
  return 0;
}
