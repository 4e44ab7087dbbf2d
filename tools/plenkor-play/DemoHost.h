// plenkor-play's host: makes the player through the factory, initialises it
// with an invented locator-service configuration (its customer home is
// complete, so local files need no service), plays the tracks and follows
// them until the queue ends or the user quits. A track that cannot be played
// is reported and skipped.
#pragma once

#include "CommandLine.h"
#include "Console.h"
#include "ConsoleDownloadListener.h"
#include "KeyboardInput.h"
#include "PlaybackState.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/Player.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace play {

class DemoHost {
 public:
  // Exit statuses of the program. A failure of the program itself (it could
  // not start, init failed, the engine refused the queue) and a wrong command
  // line are 1; the tracks' outcome is 2 when every track failed and 3 when
  // some did; a signal ends it with 128 + the signal's number.
  static constexpr int kSucceeded = 0;
  static constexpr int kFailed = 1;
  static constexpr int kUsage = 1;
  static constexpr int kEveryTrackFailed = 2;
  static constexpr int kSomeTracksFailed = 3;

  // The status of a run in which `failures` of `tracks` failed.
  static int tracksStatus(int failures, size_t tracks);

  explicit DemoHost(const CommandLine& commandLine);

  // Runs to the end; the exit status. Set `interrupted` to stop early.
  int run(const std::atomic<bool>& interrupted);
  // Wakes the run's loop after `interrupted` was set; callable on any thread.
  void interrupted();

  // The configuration handed to init: the settings file, the storage folder
  // (also the folder excluded from backup) and the locator-service record.
  static PlayerConfig makeConfig(const std::string& settingsFile, const std::string& storageFolder);
  // The settings written when none are given, for a run starting at `now`:
  // no remote-configuration query is made during the run, and none is ever
  // sent anywhere real.
  static std::string defaultSettings(std::chrono::system_clock::time_point now);
  // "plenkor-play <its version> (Plenkor <the engine's version>)".
  static std::string versionLine();
  // Why the engine cannot play the address, said for a person: for a file,
  // what is wrong with it; otherwise that its kind is not played.
  static std::string unplayableReason(const std::string& uri);

 private:
  // The settings file (written when none is given) and the storage folder
  // (made when missing); false, with the reason printed, when they cannot be.
  bool prepareFiles(const std::filesystem::path& work, std::string& settingsFile,
                    std::string& storageFolder);
  // Makes the built-in sample in the folder and adds its tracks; false, with
  // the reason printed, when it cannot be made.
  bool addBuiltInSample(const std::filesystem::path& work, std::vector<std::string>& uris,
                        std::vector<std::string>& names);
  // The download coordinator on the downloads folder's three folders (made
  // when missing); null, with the reason printed, when it cannot be made.
  std::shared_ptr<DownloadCoordinator> makeDownloadCoordinator(Player& player);
  // Downloads the URIs and waits until each has ended; the exit status.
  int download(DownloadCoordinator& coordinator, const std::vector<std::string>& uris,
               const std::atomic<bool>& interrupted);
  int play(Player& player, const std::vector<std::string>& givenUris,
           const std::vector<std::string>& givenNames, const std::atomic<bool>& interrupted);
  // Ends the status line, says how the run ended; the exit status.
  int finishRun(int failures, size_t tracks, bool quit, const std::atomic<bool>& interrupted);
  // Moves playback past a failed track when the time has come; false when
  // the failed track was the last one, which ends the run.
  bool skipFailedTrack(Player& player, const PlaybackState::Snapshot& state);
  void handleKey(Player& player, KeyboardInput::Key key);
  std::string statusLine(Player& player);

  const CommandLine& mCommandLine;
  std::shared_ptr<Console> mConsole;
  std::shared_ptr<PlaybackState> mState;
  std::shared_ptr<ConsoleDownloadListener> mDownloadListener;
};

}  // namespace play
}  // namespace plenkor
