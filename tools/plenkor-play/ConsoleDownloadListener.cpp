/*
 * Turns the download calls into console lines and keeps the record that download mode waits on.
 * downloadCompleted is the only call that changes this record: it adds the id to the ended set,
 * counts a first failure and wakes waitUntilEnded. The set and the count share one mutex, as calls
 * and waiter may be on different threads. Ids are masked for display but stored unmasked, so the
 * waiter must pass them exactly as the calls give them.
 */
#include "ConsoleDownloadListener.h"

#include "ConsolePlaybackListener.h"

#include <plenkor/MaskedText.h>

#include <algorithm>
#include <utility>

namespace plenkor {
namespace play {
namespace {

std::string outcome(const EngineError& error) { return ConsolePlaybackListener::describe(error); }

}  // namespace

ConsoleDownloadListener::ConsoleDownloadListener(std::shared_ptr<Console> console)
    : mConsole(std::move(console)) {}

void ConsoleDownloadListener::downloadCompleted(const std::string& id, const EngineError& error,
                                                const std::optional<std::string>& text) {
  const bool failed = error.code != EngineError::kNoError;
  const std::string line = "downloadCompleted " + maskedAddress(id) + ": " + outcome(error) +
                           (text && !text->empty() ? " (" + *text + ")" : "");
  // A failure goes to standard error even in quiet mode. The line is printed before the id is
  // recorded, so it is out before a waiter can see the download as ended.
  failed ? mConsole->printError(line) : mConsole->printEvent(line);
  std::lock_guard<std::mutex> lock(mMutex);
  // Only the first completion of an id counts: insert reports false for a repeat, so a second
  // failure of the same id leaves the count alone.
  if (mEnded.insert(id).second && failed) ++mFailures;
  mChanged.notify_all();
}

void ConsoleDownloadListener::downloadProgressUpdated(const std::string& id, float percent) {
  // The cast drops the fraction, so 99.9 is shown as 99% and not rounded up to 100%.
  mConsole->printEvent("downloadProgressUpdated " + maskedAddress(id) + ": " +
                       std::to_string(static_cast<int>(percent)) + "%");
}

void ConsoleDownloadListener::downloadRemoved(const std::string& id, const EngineError& error) {
  mConsole->printEvent("downloadRemoved " + maskedAddress(id) + ": " + outcome(error));
}

void ConsoleDownloadListener::downloadPaused(const std::string& id, const EngineError& error) {
  mConsole->printEvent("downloadPaused " + maskedAddress(id) + ": " + outcome(error));
}

void ConsoleDownloadListener::downloadResumed(const std::string& id, const EngineError& error) {
  mConsole->printEvent("downloadResumed " + maskedAddress(id) + ": " + outcome(error));
}

void ConsoleDownloadListener::downloadsStalled(bool stalled, const EngineError& error) {
  mConsole->printLine(std::string("downloadsStalled ") + (stalled ? "true" : "false") + ": " +
                      outcome(error));
}

void ConsoleDownloadListener::configUpdated(const EngineError& error) {
  mConsole->printEvent("configUpdated: " + outcome(error));
}

void ConsoleDownloadListener::mergeProgressUpdated(const std::string& location, float progress) {
  mConsole->printEvent("mergeProgressUpdated " + unmasked(location) + ": " +
                       std::to_string(static_cast<int>(progress)) + "%");
}

void ConsoleDownloadListener::mergeCompleted(const std::string& location,
                                             const EngineError& error) {
  mConsole->printEvent("mergeCompleted " + unmasked(location) + ": " + outcome(error));
}

void ConsoleDownloadListener::redownloadRequired(const std::string& id, const EngineError& error) {
  mConsole->printEvent("redownloadRequired " + maskedAddress(id) + ": " + outcome(error));
}

bool ConsoleDownloadListener::waitUntilEnded(const std::set<std::string>& ids,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // An id that has not ended keeps this false; an empty set of ids makes it true at once.
  auto allEnded = [&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return mEnded.count(id) != 0; });
  };
  // The wait releases the mutex, so downloadCompleted can record meanwhile. Wake-ups for other
  // downloads do not end it: it returns when all ids have ended or the time is up.
  mChanged.wait_for(lock, timeout, allEnded);
  return allEnded();
}

int ConsoleDownloadListener::failures() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFailures;
}

}  // namespace play
}  // namespace plenkor
