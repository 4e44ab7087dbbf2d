#include <plenkor/PlayerFactory.h>

#include "audio/AudioDriverImpl.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadFactoryImpl.h"
#include "core/ThreadName.h"
#include "decode/AudioOutputFormatProvider.h"
#include "engine/PlaybackEngine.h"
#include "engine/PlayerCreation.h"
#include "network/Client.h"
#include "network/NetworkStatusProviderImpl.h"

#include <stdexcept>
#include <string>
#include <thread>

namespace plenkor {

namespace {

template <typename T>
void requireListener(const std::shared_ptr<T>& listener, const char* name) {
  if (!listener) {
    throw std::invalid_argument(std::string("PlayerFactory::create: the ") + name +
                                " must not be empty");
  }
}

// The player's deleter: deletes at once, except on one of the engine's own
// threads (a listener that let go of the last reference), where shutdown
// cannot wait for that thread; there the engine is deleted on a thread of
// its own, with an error log.
void destroyPlayer(PlaybackEngine* engine) {
  if (Dispatcher::currentPoolType() == Dispatcher::kUntrackedThread) {
    delete engine;
    return;
  }
  // Shutdown waits for the engine's pools and joins them, so it cannot run
  // on one of them: the engine goes down on a thread of its own, once the
  // current task (the listener call that let go of the player) has ended.
  ENGINE_LOG(error) << "Player released on the engine's thread "
                    << Dispatcher::poolTypeName(Dispatcher::currentPoolType())
                    << "; shutting it down on a thread of its own";
  std::thread([engine] {
    nameCurrentThread("plenkor-release");
    delete engine;
  }).detach();
}

}  // namespace

std::shared_ptr<Player> createPlayerWithDriver(
    const std::shared_ptr<PlaybackListener>& playbackListener,
    const std::shared_ptr<LoggingListener>& loggingListener,
    const std::shared_ptr<MetricsListener>& metricsListener,
    const std::shared_ptr<AuthenticationListener>& authenticationListener,
    const std::shared_ptr<ConcurrencyListener>& concurrencyListener,
    const std::shared_ptr<NetworkStatusProvider>& networkStatusProvider,
    const std::shared_ptr<HttpClientFactory>& httpClientFactory,
    const std::shared_ptr<AudioDriver>& driver) {
  // Every listener is called without a further test later on.
  requireListener(playbackListener, "PlaybackListener");
  requireListener(loggingListener, "LoggingListener");
  requireListener(metricsListener, "MetricsListener");
  requireListener(authenticationListener, "AuthenticationListener");
  requireListener(concurrencyListener, "ConcurrencyListener");

  std::shared_ptr<NetworkStatusProvider> provider = networkStatusProvider;
  if (!provider) provider = std::make_shared<NetworkStatusProviderImpl>();
  auto threadFactory = std::make_shared<ThreadFactoryImpl>();
  Log::instance();
  if (httpClientFactory) Http::Client::initialize(httpClientFactory->create());
  // The host may let go of the player from a listener, on an engine thread.
  return std::shared_ptr<PlaybackEngine>(
      new PlaybackEngine(playbackListener, loggingListener, metricsListener, authenticationListener,
                         concurrencyListener, provider,
                         std::shared_ptr<AudioOutputFormatProvider>(), threadFactory, driver),
      &destroyPlayer);
}

std::shared_ptr<Player> PlayerFactory::create(
    const std::shared_ptr<PlaybackListener>& playbackListener,
    const std::shared_ptr<LoggingListener>& loggingListener,
    const std::shared_ptr<MetricsListener>& metricsListener,
    const std::shared_ptr<AuthenticationListener>& authenticationListener,
    const std::shared_ptr<ConcurrencyListener>& concurrencyListener,
    const std::shared_ptr<NetworkStatusProvider>& networkStatusProvider,
    const std::shared_ptr<HttpClientFactory>& httpClientFactory) {
  // The driver is inert until the engine's init opens the devices, so making
  // it ahead of the listener checks makes nothing a refusal would leave behind.
  return createPlayerWithDriver(playbackListener, loggingListener, metricsListener,
                                authenticationListener, concurrencyListener, networkStatusProvider,
                                httpClientFactory, std::make_shared<AudioDriverImpl>());
}

}  // namespace plenkor
