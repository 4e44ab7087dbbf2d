// The set-up shared by the coordinator engine tests: the transfer fixture's
// stores and loopback service, plus the network provider and metrics reporter
// the engine reads, an owned-content folder and a host configuration pointing
// at the test's locations. The engine itself is made by each suite, with its
// own listener and services.
#pragma once

#include <filesystem>
#include <memory>

#include "DownloadCoordinatorSupport.h"
#include "TransferTestSupport.h"
#include "downloads/DownloadCoordinatorEngine.h"
#include "metrics/Metrics.h"
#include "network/NetworkStatus.h"

namespace plenkor {
namespace test {

class CoordinatorEngineFixture : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    if (HasFatalFailure()) return;
    NetworkStatus::initialize();
    NetworkStatus::setProvider(mNetwork);
    Metrics::shutdown();
    Metrics::setReporter(mEvents);
    std::filesystem::create_directories(mTemp / "owned");
    mHostConfig.downloadStoragePath = (mTemp / "owned").string();
    mHostConfig.primaryDownloadStoragePath = mConfig.primaryDownloadStoragePath.string();
    mHostConfig.concurrentDownloadLimit = 1;
    mHostConfig.maximumStorageSizeMB = 1 << 20;
  }

  // The engine goes first, so none of its tasks outlives the services.
  void TearDown() override {
    mEngine.reset();
    settleAll();
    NetworkStatus::shutdown();
    Metrics::shutdown();
    TransferFixture::TearDown();
  }

  DownloadCoordinatorConfig mHostConfig;
  std::shared_ptr<SettableNetworkProvider> mNetwork = std::make_shared<SettableNetworkProvider>();
  std::shared_ptr<ActionRecordingReporter> mEvents = std::make_shared<ActionRecordingReporter>();
  std::shared_ptr<DownloadCoordinatorEngine> mEngine;
};

}  // namespace test
}  // namespace plenkor
