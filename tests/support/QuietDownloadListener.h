// A download listener that ignores every call; tests and benchmarks derive
// from it and override only what they watch.
#pragma once

#include <plenkor/DownloadCoordinatorListener.h>

#include <optional>
#include <string>

namespace plenkor {
namespace test {

class QuietDownloadListener : public DownloadCoordinatorListener {
 public:
  void downloadCompleted(const std::string&, const EngineError&,
                         const std::optional<std::string>&) override {}
  void downloadProgressUpdated(const std::string&, float) override {}
  void downloadRemoved(const std::string&, const EngineError&) override {}
  void downloadPaused(const std::string&, const EngineError&) override {}
  void downloadResumed(const std::string&, const EngineError&) override {}
  void downloadsStalled(bool, const EngineError&) override {}
  void configUpdated(const EngineError&) override {}
  void mergeProgressUpdated(const std::string&, float) override {}
  void mergeCompleted(const std::string&, const EngineError&) override {}
  void redownloadRequired(const std::string&, const EngineError&) override {}
};

}  // namespace test
}  // namespace plenkor
