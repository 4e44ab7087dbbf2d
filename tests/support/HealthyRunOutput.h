// What a healthy run of plenkor-play must not print: a log record at warning
// or error level, or a listener event for something that did not happen (a
// resume with no pause before it, a stall end with no stall, a stall that
// never ends, attributes with nothing known, any stall of a run in real time
// that reads only files it holds).
#pragma once

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

enum class RunSource { kLocal, kNetwork };

// The settings with a remote configuration applied a year from now: no
// configuration query is due during a run (it would go to the closed port
// the settings name, and its failure would rightly be reported).
inline std::string withoutConfigurationQuery(const std::string& settingsJson) {
  const auto appliedAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(appliedAt.time_since_epoch()).count();
  const size_t open = settingsJson.find('{');
  if (open == std::string::npos) return settingsJson;
  return settingsJson.substr(0, open + 1) + R"("belvo_retrieval_timestamp": ")" +
         std::to_string(seconds) + R"(", )" + settingsJson.substr(open + 1);
}

// Each offending line, with what is wrong with it; empty for a healthy run.
inline std::vector<std::string> unhealthyLines(const std::string& output, RunSource source) {
  std::vector<std::string> problems;
  std::istringstream lines(output);
  std::string line;
  bool pauseHeard = false;
  const bool fastRender = output.find("(faster than real time)") != std::string::npos;
  // Open stalls by track id.
  std::map<std::string, bool> stalled;
  const auto idOf = [](const std::string& text) {
    const size_t comma = text.find(", ");
    const size_t close = text.find(')');
    return comma == std::string::npos || close == std::string::npos
               ? std::string()
               : text.substr(comma + 2, close - comma - 2);
  };
  while (std::getline(lines, line)) {
    if (line.rfind("log: ", 0) == 0) {
      if (line.find("[warning]") != std::string::npos ||
          line.find("[error]") != std::string::npos) {
        problems.push_back("a record above info: " + line);
      }
      continue;
    }
    if (line.rfind("playbackPaused(true)", 0) == 0) pauseHeard = true;
    if (line.rfind("playbackPaused(false)", 0) == 0) {
      if (!pauseHeard) problems.push_back("a resume with no pause: " + line);
      pauseHeard = false;
    }
    if (line.rfind("playbackStalled(", 0) == 0) {
      const bool begins = line.rfind("playbackStalled(true", 0) == 0;
      const std::string id = idOf(line);
      // Faster than real time the device waits for nothing: whenever the
      // decoder is the slower side (a busy machine), the queue runs dry and
      // that is a real, brief stall. In real time a file the host holds never
      // stalls.
      if (source == RunSource::kLocal && !fastRender)
        problems.push_back("a stall of local audio: " + line);
      if (begins && stalled[id]) problems.push_back("a stall inside a stall: " + line);
      if (!begins && !stalled[id]) problems.push_back("a stall end with no stall: " + line);
      stalled[id] = begins;
    }
    if (line.rfind("audioAttributesChanged(", 0) == 0 &&
        line.find(", 0 Hz,") != std::string::npos) {
      problems.push_back("attributes with nothing known: " + line);
    }
  }
  for (const auto& [id, open] : stalled) {
    if (open) problems.push_back("a stall of track " + id + " that never ended");
  }
  return problems;
}

}  // namespace test
}  // namespace plenkor
