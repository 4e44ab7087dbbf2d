// The host's way in: makes the player with the host's listeners.
#pragma once

#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/Export.h>
#include <plenkor/HttpClientFactory.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/Player.h>

#include <memory>

namespace plenkor {

class PLENKOR_EXPORT PlayerFactory {
 public:
  // Assembles the engine and starts its four thread pools. The five listeners
  // are required: an empty one throws std::invalid_argument before anything
  // is made. Without a network-status provider the built-in one is used;
  // with an HTTP client factory its client carries every request of the
  // engine. Throws when a pool thread cannot be started.
  static std::shared_ptr<Player> create(
      const std::shared_ptr<PlaybackListener>& playbackListener,
      const std::shared_ptr<LoggingListener>& loggingListener,
      const std::shared_ptr<MetricsListener>& metricsListener,
      const std::shared_ptr<AuthenticationListener>& authenticationListener,
      const std::shared_ptr<ConcurrencyListener>& concurrencyListener,
      const std::shared_ptr<NetworkStatusProvider>& networkStatusProvider = nullptr,
      const std::shared_ptr<HttpClientFactory>& httpClientFactory = nullptr);
};

}  // namespace plenkor
