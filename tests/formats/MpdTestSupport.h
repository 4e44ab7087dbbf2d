// Helpers for the manifest tests: documents, encoded lists, parsing with the
// diagnostics captured.
#pragma once

#include "support/LogCapture.h"

#include <plenkor/DashMpd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plenkor::testing {

// Collects what is written to standard output (file descriptor 1), or to
// another descriptor, between construction and finish().
class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string finish();

 private:
  int mFd;
  int mSavedFd = -1;
  std::FILE* mFile = nullptr;
};

// Collects the manifest diagnostics logged between construction and finish(),
// each as "\n<function>(): <text>", and fails the test when anything reached
// standard output or standard error instead.
class DiagnosticsCapture {
 public:
  std::string finish();

 private:
  LogCapture mLog;
  StdoutCapture mStdout;
  StdoutCapture mStderr{2};
};

struct MpdDeleter {
  void operator()(DashMpd* root) const { freeDashManifest(root); }
};
using MpdPtr = std::unique_ptr<DashMpd, MpdDeleter>;

struct ParseOutcome {
  int32_t status = 0;
  MpdPtr root;
  std::string output;  // the diagnostics the parse logged
};

// Parses with the given flags, capturing the diagnostics.
ParseOutcome parse(const std::string& text, uint32_t flags = 0);

// Attributes of an MPD element that validation accepts.
extern const char kValidMpdAttributes[];

// A whole document: the XML declaration and an MPD element with the usual
// namespace declarations, the given attributes and content.
std::string mpdDocument(const std::string& body,
                        const std::string& attributes = kValidMpdAttributes);

// Encoded list texts: "%08x;" per duration; "%016x-%016x;" per range.
std::string encodeDurations(const std::vector<uint32_t>& durations);
std::string encodeRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

// `count` contiguous ranges of `size` bytes starting at `start`.
std::vector<std::pair<uint64_t, uint64_t>> contiguousRanges(uint64_t start, uint64_t size,
                                                            size_t count);

// Replaces the one occurrence of `from` in `text`; fails the test when absent.
std::string replaced(std::string text, const std::string& from, const std::string& to);

// `text` repeated `count` times.
std::string repeated(const std::string& text, size_t count);

}  // namespace plenkor::testing
