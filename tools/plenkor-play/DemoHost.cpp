#include "DemoHost.h"

#include "AudioOutput.h"
#include "BuiltInSample.h"
#include "ConsoleConcurrencyListener.h"
#include "ConsoleLoggingListener.h"
#include "ConsoleMetricsListener.h"
#include "ConsolePlaybackListener.h"
#include "DemoAuthenticationListener.h"
#include "TemporaryFolder.h"

#include <plenkor/ClientInfo.h>
#include <plenkor/DownloadCoordinatorConfig.h>
#include <plenkor/MaskedText.h>
#include <plenkor/PlayerFactory.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <cctype>
#include <cerrno>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace plenkor {
namespace play {
namespace {

constexpr int kTickMs = 200;
constexpr int64_t kSeekStepMs = 10000;
constexpr double kVolumeStep = 0.1;
constexpr std::chrono::hours kConfigQueryDeferral(24 * 365);
// Outside a terminal each playbackProgressed is a line of its own: once a
// second is enough. In a terminal the engine's own interval keeps the status
// line current.
constexpr int64_t kProgressIntervalMs = 1000;

std::string osVersion() {
  utsname name{};
  if (::uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release;
}

bool isSuccess(const EngineError& error) { return error.code == EngineError::kNoError; }

constexpr char kProgramVersion[] = "1.0.0";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// The player with the program's console listeners.
std::shared_ptr<Player> makePlayer(const std::shared_ptr<Console>& console,
                                   const std::shared_ptr<PlaybackState>& state,
                                   const std::string& output = std::string()) {
  return PlayerFactory::create(std::make_shared<ConsolePlaybackListener>(console, state, output),
                               std::make_shared<ConsoleLoggingListener>(console),
                               std::make_shared<ConsoleMetricsListener>(console),
                               std::make_shared<DemoAuthenticationListener>(console),
                               std::make_shared<ConsoleConcurrencyListener>(console));
}

bool isAudioDeviceFailure(const EngineError& error) {
  return error.code == EngineError::kAudioDeviceUnavailable ||
         error.code == EngineError::kAudioDriverFailure;
}

}  // namespace

DemoHost::DemoHost(const CommandLine& commandLine)
    : mCommandLine(commandLine),
      mConsole(std::make_shared<Console>(commandLine.quiet())),
      mState(std::make_shared<PlaybackState>()) {}

void DemoHost::interrupted() { mState->interrupted(); }

std::string DemoHost::defaultSettings(std::chrono::system_clock::time_point now) {
  // The demo works offline and sends nothing off this machine: every service
  // the engine could ask (remote configuration, the marketplace's services,
  // the global account service, device provisioning) is a closed port here.
  // The settings also say that a remote configuration was applied a year
  // from now, which puts the first configuration query beyond any run.
  // Streamed tracks keep the engine's own retry budget.
  const int64_t appliedAt = std::chrono::duration_cast<std::chrono::seconds>(
                                now.time_since_epoch() + kConfigQueryDeferral)
                                .count();
  const std::string closed = "\"http://127.0.0.1:1/\"";
  std::string marketplace;
  for (const char* service : {"vexl", "brivo", "nevrinV2", "nevrinV3", "quol", "kolvast", "vosk"}) {
    marketplace += std::string(marketplace.empty() ? "" : ", ") + "\"" + service + "\": " + closed;
  }
  return std::string(R"({"belvo_retrieval_timestamp": ")") + std::to_string(appliedAt) +
         R"(",
 "zarnel": {"belvo": {"endpoint": )" +
         closed + R"(},
  "drm": {"deviceProvisioningUrl": )" +
         closed + R"(},
  "endpoints": {"kolvast_global": )" +
         closed + R"(, "MKT-US": {)" + marketplace + R"(}}}}
)";
}

std::string DemoHost::versionLine() {
  // The engine's version needs no initialised player.
  std::shared_ptr<Player> player =
      makePlayer(std::make_shared<Console>(true), std::make_shared<PlaybackState>());
  return std::string("plenkor-play ") + kProgramVersion + " (Plenkor " + player->getVersion() + ")";
}

std::string DemoHost::unplayableReason(const std::string& uri) {
  const size_t schemeEnd = uri.find("://");
  std::string scheme = schemeEnd == std::string::npos ? std::string() : uri.substr(0, schemeEnd);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "file") {
    return scheme.empty() ? "it is neither a file nor an address"
                          : "the engine plays no " + unmasked(scheme) + " addresses";
  }
  const std::string path = percentDecoded(uri.substr(schemeEnd + 3));
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return errno == EACCES ? "permission denied" : "no such file";
  }
  if (S_ISDIR(status.st_mode)) return "it is a folder";
  if (!S_ISREG(status.st_mode)) return "it is not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return "permission denied";
  if (status.st_size == 0) return "the file is empty";
  return "no audio that can be decoded was found in it";
}

PlayerConfig DemoHost::makeConfig(const std::string& settingsFile,
                                  const std::string& storageFolder) {
  PlayerConfig config;
  config.configFilePath = settingsFile;
  config.storageFolder = storageFolder;
  config.backupExcludedPath = storageFolder;
  // Protected tracks need the module's storage; it lives with the rest.
  config.drmFolder = (std::filesystem::path(storageFolder) / "DRM").string();
  // An invented customer in a supported marketplace: with the customer home
  // complete, play runs at once instead of waiting for an account service.
  config.vexlConfig.customerId = "plenkor-play-customer";
  config.vexlConfig.deviceTypeId = "plenkor-play";
  config.vexlConfig.deviceId = "plenkor-play-device";
  config.vexlConfig.appVersion = "1.0.0";
  config.vexlConfig.marketplaceId = "MKT-US";
  config.vexlConfig.musicTerritory = "US";
  return config;
}

namespace {

// Why the file is not one JSON object, or empty when it is one.
std::string jsonFault(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return "it cannot be read";
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError()) {
    return std::string(rapidjson::GetParseError_En(document.GetParseError())) + " at byte " +
           std::to_string(document.GetErrorOffset());
  }
  if (!document.IsObject()) return "it holds no JSON object";
  return std::string();
}

// Whether the settings point the marketplace's locator service at a closed
// local port ("http://127.0.0.1:1/", as the built-in settings and
// examples/offline-settings.json do): nothing there answers the play, pause
// and stop reports of streamed tracks, which could only fail.
bool locatorIsClosed(const std::string& path, const std::string& marketplace) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) return false;
  const rapidjson::Value* value = &document;
  for (const char* key : {"zarnel", "endpoints", marketplace.c_str(), "vexl"}) {
    if (!value->IsObject()) return false;
    const auto member = value->FindMember(key);
    if (member == value->MemberEnd()) return false;
    value = &member->value;
  }
  if (!value->IsString()) return false;
  const std::string locator = value->GetString();
  const size_t start = locator.find("://");
  if (start == std::string::npos) return false;
  const std::string authority = locator.substr(start + 3, locator.find('/', start + 3) - start - 3);
  return authority == "127.0.0.1:1" || authority == "localhost:1" || authority == "[::1]:1";
}

}  // namespace

bool DemoHost::prepareFiles(const std::filesystem::path& work, std::string& settingsFile,
                            std::string& storageFolder) {
  settingsFile = mCommandLine.settingsFile();
  if (settingsFile.empty()) {
    settingsFile = (work / "settings.json").string();
    std::ofstream(settingsFile, std::ios::binary | std::ios::trunc)
        << defaultSettings(std::chrono::system_clock::now());
  } else if (!std::ifstream(settingsFile).good()) {
    mConsole->printError("plenkor-play: cannot read the settings file " + settingsFile);
    return false;
  } else if (const std::string fault = jsonFault(settingsFile); !fault.empty()) {
    // The engine would log the fault and play on its built-in settings, and
    // then ask the remote configuration service: not what the user asked for.
    mConsole->printError("plenkor-play: the settings file " + settingsFile + " is not JSON (" +
                         fault + ")");
    return false;
  }
  storageFolder = mCommandLine.storageFolder();
  if (storageFolder.empty()) storageFolder = (work / "storage").string();
  std::error_code folderError;
  std::filesystem::create_directories(storageFolder, folderError);
  if (folderError) {
    mConsole->printError("plenkor-play: cannot make the storage folder " + storageFolder + ": " +
                         folderError.message());
    return false;
  }
  return true;
}

bool DemoHost::addBuiltInSample(const std::filesystem::path& work, std::vector<std::string>& uris,
                                std::vector<std::string>& names) {
  std::string error;
  const std::vector<BuiltInSample::Track> sample = BuiltInSample::make(work, error);
  if (sample.empty()) {
    mConsole->printError("plenkor-play: " + error);
    return false;
  }
  for (const BuiltInSample::Track& track : sample) {
    uris.push_back(CommandLine::toTrackUri(track.path));
    names.push_back(track.name);
  }
  mConsole->printEvent("Playing the built-in sample: one signal cut into two tracks.");
  return true;
}

int DemoHost::run(const std::atomic<bool>& interrupted) {
  std::string outputError;
  std::string outputNotice;
  const std::optional<AudioOutput> output =
      AudioOutput::choose(mCommandLine.device(), outputError, outputNotice);
  if (!outputNotice.empty()) mConsole->printError("plenkor-play: " + outputNotice);
  if (!output) {
    mConsole->printError("plenkor-play: " + outputError);
    return kFailed;
  }
  output->apply();
  mConsole->printEvent("output: " + output->description());
  const TemporaryFolder work("plenkor-play");
  std::string settingsFile;
  std::string storageFolder;
  if (!prepareFiles(work.path(), settingsFile, storageFolder)) return kUsage;
  std::vector<std::string> uris = mCommandLine.trackUris();
  std::vector<std::string> names = mCommandLine.trackNames();
  if (uris.empty() && !addBuiltInSample(work.path(), uris, names)) return kFailed;

  std::shared_ptr<Player> player = makePlayer(mConsole, mState, output->description());
  player->setLogLevel(mCommandLine.logLevel());
  const ClientInfo client{"plenkor-play 1.0.0", osVersion(), "plenkor-play demo host", "desktop"};
  PlayerConfig config = makeConfig(settingsFile, storageFolder);
  // With the built-in settings, or settings that close the locator service
  // (the offline file), no locator answers: streamed tracks send it no play,
  // pause and stop reports, which could only fail.
  config.streamingConcurrencyCheck = mCommandLine.settingsFile().empty() ||
                                     locatorIsClosed(settingsFile, config.vexlConfig.marketplaceId);
  const EngineError initResult = player->init(config, client, 0);
  int status = kFailed;
  if (isSuccess(initResult)) {
    if (!mConsole->isTerminal()) player->setProgressInterval(kProgressIntervalMs);
    mConsole->printEvent("Plenkor " + player->getVersion() + " ready.");
    std::shared_ptr<DownloadCoordinator> coordinator;
    if (!mCommandLine.downloadsFolder().empty()) coordinator = makeDownloadCoordinator(*player);
    if (!mCommandLine.downloadsFolder().empty() && !coordinator) {
      status = kFailed;
    } else if (mCommandLine.download()) {
      status = download(*coordinator, uris, interrupted);
    } else {
      status = play(*player, uris, names, interrupted);
    }
  } else if (isAudioDeviceFailure(initResult)) {
    const std::string reason = output->openFailure();
    mConsole->printError("plenkor-play: the audio output " + output->description() +
                         " cannot be opened: " +
                         (reason.empty() ? ConsolePlaybackListener::describe(initResult) : reason));
  } else {
    mConsole->printError("plenkor-play: init failed: " +
                         ConsolePlaybackListener::describe(initResult));
  }
  player->shutdown(false);
  mConsole->finish();
  return status;
}

std::shared_ptr<DownloadCoordinator> DemoHost::makeDownloadCoordinator(Player& player) {
  const std::filesystem::path folder = mCommandLine.downloadsFolder();
  DownloadCoordinatorConfig config;
  config.downloadStoragePath = (folder / "owned").string();
  config.primaryDownloadStoragePath = (folder / "primary").string();
  config.extraDownloadStoragePath = (folder / "quickplay").string();
  config.concurrentDownloadLimit = 2;
  config.maximumStorageSizeMB = 1 << 20;
  config.storageFlag = true;
  for (const char* name : {"owned", "primary", "quickplay"}) {
    std::error_code folderError;
    std::filesystem::create_directories(folder / name, folderError);
    if (folderError) {
      mConsole->printError("plenkor-play: cannot make the download folder " +
                           (folder / name).string() + ": " + folderError.message());
      return nullptr;
    }
  }
  mDownloadListener = std::make_shared<ConsoleDownloadListener>(mConsole);
  std::shared_ptr<DownloadCoordinator> coordinator =
      player.createDownloadCoordinator(config, mDownloadListener);
  if (!coordinator) mConsole->printError("plenkor-play: the download coordinator could not start");
  return coordinator;
}

int DemoHost::download(DownloadCoordinator& coordinator, const std::vector<std::string>& uris,
                       const std::atomic<bool>& interrupted) {
  std::vector<DownloadRequest> requests;
  std::set<std::string> ids;
  for (const std::string& uri : uris) {
    requests.push_back(DownloadRequest{uri, 0, DownloadReason::UserInitiated});
    ids.insert(uri);
  }
  coordinator.downloadTracks(requests);
  while (!interrupted.load()) {
    if (mDownloadListener->waitUntilEnded(ids, std::chrono::milliseconds(kTickMs))) break;
  }
  mConsole->finish();
  if (interrupted.load()) {
    mConsole->printError("plenkor-play: interrupted.");
    return kFailed;
  }
  const int failures = mDownloadListener->failures();
  if (failures == 0) return kSucceeded;
  mConsole->printError("plenkor-play: " + std::to_string(failures) + " of " +
                       std::to_string(ids.size()) + (ids.size() == 1 ? " download" : " downloads") +
                       " failed.");
  return tracksStatus(failures, ids.size());
}

int DemoHost::tracksStatus(int failures, size_t tracks) {
  if (failures <= 0) return kSucceeded;
  return static_cast<size_t>(failures) >= tracks ? kEveryTrackFailed : kSomeTracksFailed;
}

int DemoHost::play(Player& player, const std::vector<std::string>& givenUris,
                   const std::vector<std::string>& givenNames,
                   const std::atomic<bool>& interrupted) {
  // Only what is needed to start is checked before play: the leading tracks
  // up to the first one the engine can play. One that cannot is reported and
  // left out, so a run never starts on a track already known to fail. The
  // rest go to the engine unchecked, so first audio does not wait for the
  // whole queue to be opened: one that cannot be played is reported when its
  // turn comes and skipped.
  std::vector<std::string> uris;
  std::vector<std::string> names;
  int unplayable = 0;
  for (size_t i = 0; i < givenUris.size(); ++i) {
    if (!uris.empty() || Player::isPlayable(givenUris[i])) {
      uris.push_back(givenUris[i]);
      names.push_back(givenNames[i]);
    } else {
      ++unplayable;
      mConsole->printError("plenkor-play: cannot play " + givenNames[i] + " (" +
                           maskedAddress(givenUris[i]) + "): " + unplayableReason(givenUris[i]) +
                           "; skipping it.");
    }
  }
  const int failuresBeforePlay = unplayable;
  if (uris.empty()) return finishRun(failuresBeforePlay, givenUris.size(), false, interrupted);
  mState->expectQueue();
  const TrackListResult result = player.play(uris);
  if (!isSuccess(result.error)) {
    mState->setQueue({}, {});
    mConsole->printError("plenkor-play: play refused: " +
                         ConsolePlaybackListener::describe(result.error));
    return kFailed;
  }
  mState->setQueue(result.entries, names);

  KeyboardInput keyboard;
  if (keyboard.isActive()) {
    mConsole->printEvent(
        "Keys: space pause/resume, left/right seek -/+10 s, n next, up/down volume, q quit.");
  }
  bool quit = false;
  while (!interrupted.load()) {
    if (keyboard.isActive()) {
      const KeyboardInput::Key key = keyboard.readKey(kTickMs);
      quit = key == KeyboardInput::Key::kQuit;
      if (quit) break;
      handleKey(player, key);
    } else if (mConsole->showsStatus()) {
      mState->waitForChange(std::chrono::milliseconds(kTickMs));
    } else {
      // Nothing is redrawn, so only a change or a signal wakes the loop:
      // ticking here cost five thread switches a second of playback.
      mState->waitForChange();
    }
    const PlaybackState::Snapshot state = mState->snapshot();
    if (state.failedTrack != 0 && !skipFailedTrack(player, state)) break;
    if (state.ended) break;
    mState->setEngineTrackDuration(player.getDuration());
    if (mConsole->showsStatus()) mConsole->setStatus(statusLine(player));
  }
  return finishRun(failuresBeforePlay + mState->snapshot().failures, givenUris.size(), quit,
                   interrupted);
}

int DemoHost::finishRun(int failures, size_t tracks, bool quit,
                        const std::atomic<bool>& interrupted) {
  mConsole->finish();
  if (interrupted.load() || quit) {
    mConsole->printError(quit ? "plenkor-play: quit." : "plenkor-play: interrupted.");
  }
  if (failures == 0) return kSucceeded;
  mConsole->printError("plenkor-play: " + std::to_string(failures) + " of " +
                       std::to_string(tracks) + (tracks == 1 ? " track" : " tracks") + " failed.");
  return tracksStatus(failures, tracks);
}

bool DemoHost::skipFailedTrack(Player& player, const PlaybackState::Snapshot& state) {
  // The engine stops on a failed track and keeps it as its current one; the
  // host moves on to the next, as a media player does.
  mState->failedTrackSkipped();
  const SequenceEntry next = mState->entryAfter(state.failedTrack);
  if (next.sequenceId == 0) return false;
  mConsole->printEvent("plenkor-play: skipping the failed " + mState->describe(state.failedTrack) +
                       ", going on with " + mState->describe(next.sequenceId) + ".");
  player.skipToTrack(next);
  player.setPaused(false);
  return true;
}

void DemoHost::handleKey(Player& player, KeyboardInput::Key key) {
  switch (key) {
    case KeyboardInput::Key::kPause:
      player.setPaused(!player.isPaused());
      break;
    case KeyboardInput::Key::kSeekBack:
    case KeyboardInput::Key::kSeekForward: {
      const SequenceEntry heard = mState->heardEntry();
      if (heard.sequenceId == 0) break;
      const int64_t step = key == KeyboardInput::Key::kSeekBack ? -kSeekStepMs : kSeekStepMs;
      int64_t target = std::max<int64_t>(0, player.getPlaybackPosition() + step);
      const int64_t duration = mState->snapshot().durationMs;
      if (duration > 0) target = std::min(target, duration);
      player.seek(heard, target);
      break;
    }
    case KeyboardInput::Key::kNext: {
      const SequenceEntry next = mState->entryAfterHeard();
      if (next.sequenceId == 0) {
        mConsole->printLine("(this is the last track)");
      } else {
        player.skipToTrack(next);
        // Paused, nothing of the next track is heard until play resumes:
        // the status line names the track that will be heard.
        if (player.isPaused()) mState->skippedTo(next.sequenceId);
      }
      break;
    }
    case KeyboardInput::Key::kVolumeUp:
    case KeyboardInput::Key::kVolumeDown: {
      const double step = key == KeyboardInput::Key::kVolumeUp ? kVolumeStep : -kVolumeStep;
      player.setVolume(std::clamp(player.getVolume() + step, 0.0, 1.0));
      break;
    }
    case KeyboardInput::Key::kNone:
    case KeyboardInput::Key::kQuit:
      break;
  }
}

std::string DemoHost::statusLine(Player& player) {
  const PlaybackState::Snapshot state = mState->snapshot();
  if (state.heardId == 0) return "waiting for the first track...";
  const int volume = static_cast<int>(player.getVolume() * 100.0 + 0.5);
  return std::string(player.isPaused() ? "[paused]  " : "[playing] ") +
         mState->describe(state.heardId) + "  " +
         Console::formatTime(player.getPlaybackPosition()) + " / " +
         Console::formatTime(state.durationMs) + "  volume " + std::to_string(volume) + "%";
}

}  // namespace play
}  // namespace plenkor
