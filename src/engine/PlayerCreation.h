// The engine's own way to assemble a player, behind PlayerFactory::create:
// the same player, playing through the audio driver it is given instead of
// the one that opens the system's devices. Internal to the library; the
// host's way in stays PlayerFactory.
#pragma once

#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/HttpClientFactory.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/Player.h>

#include <memory>

namespace plenkor {

class AudioDriver;

// As PlayerFactory::create, with `driver` as the audio output; the provider
// and the HTTP client factory may be empty, as there.
std::shared_ptr<Player> createPlayerWithDriver(
    const std::shared_ptr<PlaybackListener>& playbackListener,
    const std::shared_ptr<LoggingListener>& loggingListener,
    const std::shared_ptr<MetricsListener>& metricsListener,
    const std::shared_ptr<AuthenticationListener>& authenticationListener,
    const std::shared_ptr<ConcurrencyListener>& concurrencyListener,
    const std::shared_ptr<NetworkStatusProvider>& networkStatusProvider,
    const std::shared_ptr<HttpClientFactory>& httpClientFactory,
    const std::shared_ptr<AudioDriver>& driver);

}  // namespace plenkor
