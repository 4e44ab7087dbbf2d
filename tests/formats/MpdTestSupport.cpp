/*
 * Builds manifest texts and runs them through the parser while the process's output descriptors
 * are diverted to temporary files. parse() opens a capture, calls parseDashManifest and closes the
 * capture before it hands back the status, the tree and the diagnostics. The descriptors belong to
 * the whole process, so whatever else writes to them during a capture is collected too. The
 * remaining helpers make or alter strings and keep no state.
 */
#include "MpdTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

namespace plenkor::testing {

StdoutCapture::StdoutCapture(int fd) : mFd(fd) {
  // Flushing first sends text that is already buffered to the old target; otherwise it would land
  // in the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  mFile = std::tmpfile();
  if (mFile == nullptr) {
    ADD_FAILURE() << "cannot create a file for standard output";
    return;
  }
  mSavedFd = dup(mFd);
  dup2(fileno(mFile), mFd);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
  // A null mFile means that the setup failed or that finish() has already run, so the destructor
  // can call it again without closing the saved descriptor twice.
  if (mFile == nullptr) return {};
  // Buffered text must reach the temporary file before mFd is pointed back at its old target.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(mSavedFd, mFd);
  close(mSavedFd);
  std::string text;
  // The diverted descriptor and mFile share one file offset, which the writes have moved to the
  // end of the text.
  std::rewind(mFile);
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), mFile)) > 0;) text.append(chunk, n);
  std::fclose(mFile);
  mFile = nullptr;
  return text;
}

std::string DiagnosticsCapture::finish() {
  const std::string printed = mStdout.finish();
  EXPECT_EQ("", printed) << "the manifest parser wrote to standard output";
  const std::string printedOnError = mStderr.finish();
  EXPECT_EQ("", printedOnError) << "the manifest parser wrote to standard error";
  std::string text;
  // The parser's diagnostics read "<function>(): <text>".
  static const std::regex kDiagnostic(R"(^[A-Za-z_][A-Za-z0-9_]*\(\): )");
  for (const CapturedRecord& record : mLog.records()) {
    const std::string recordText = textOf(record);
    if (std::regex_search(recordText, kDiagnostic)) text += "\n" + recordText;
  }
  return text;
}

ParseOutcome parse(const std::string& text, uint32_t flags) {
  ParseOutcome outcome;
  DashMpd* root = nullptr;
  DiagnosticsCapture capture;
  outcome.status = parseDashManifest(&root, text.data(), static_cast<int32_t>(text.size()), flags);
  outcome.output = capture.finish();
  // The outcome owns the tree whatever the status is, so a partly built tree of a failed parse is
  // released as well.
  outcome.root.reset(root);
  return outcome;
}

const char kValidMpdAttributes[] =
    R"(xsi:schemaLocation="urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd" )"
    R"(profiles="urn:mpeg:dash:profile:isoff-on-demand:2011" type="static" minBufferTime="PT2S")";

std::string mpdDocument(const std::string& body, const std::string& attributes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:cenc=\"urn:mpeg:cenc:2013\" xmlns:tvn-music=\"urn:tvn-music:dash\" " +
         attributes + ">" + body + "</MPD>\n";
}

std::string encodeDurations(const std::vector<uint32_t>& durations) {
  std::string text;
  char item[16];
  for (uint32_t d : durations) {
    // 48000 becomes "0000bb80;", nine characters and the terminator, which fit the 16 of item.
    std::snprintf(item, sizeof(item), "%08x;", d);
    text += item;
  }
  return text;
}

std::string encodeRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::string text;
  char item[40];
  for (const auto& [first, last] : ranges) {
    std::snprintf(item, sizeof(item), "%016llx-%016llx;", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(last));
    text += item;
  }
  return text;
}

std::vector<std::pair<uint64_t, uint64_t>> contiguousRanges(uint64_t start, uint64_t size,
                                                            size_t count) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Ends are inclusive: start 1000, size 4000 and count 2 give 1000-4999 and 5000-8999. The size
  // must be at least 1 for the end not to fall before the start.
  for (size_t i = 0; i < count; ++i, start += size) ranges.emplace_back(start, start + size - 1);
  return ranges;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no \"" << from << "\" in the document";
    return text;
  }
  return text.replace(at, from.size(), to);
}

std::string repeated(const std::string& text, size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (size_t i = 0; i < count; ++i) result += text;
  return result;
}

}  // namespace plenkor::testing
