#include "support/TestVolume.h"

#include "storage/VolumeSpace.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

namespace plenkor {
namespace test {

namespace {

std::mutex& realVolumesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::filesystem::path>& realVolumes() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

bool isUnder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path normal = path.lexically_normal();
  const auto inFolder =
      std::mismatch(folder.begin(), folder.end(), normal.begin(), normal.end()).first;
  // A trailing separator makes an empty last element.
  return inFolder == folder.end() || (std::next(inFolder) == folder.end() && inFolder->empty());
}

bool onRealVolume(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(realVolumesMutex());
  return std::any_of(realVolumes().begin(), realVolumes().end(),
                     [&](const std::filesystem::path& folder) { return isUnder(path, folder); });
}

}  // namespace

void useTestVolume() {
  VolumeSpace::setQuery([](const std::filesystem::path& path, std::error_code& error) {
    if (onRealVolume(path)) return std::filesystem::space(path, error);
    error.clear();
    return volumeFigures(kTestVolumeCapacity, kTestVolumeCapacity / 2, kTestVolumeCapacity / 2);
  });
}

void registerRealVolume(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(realVolumesMutex());
  realVolumes().push_back(folder.lexically_normal());
}

void unregisterRealVolume(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(realVolumesMutex());
  auto& folders = realVolumes();
  const auto found = std::find(folders.begin(), folders.end(), folder.lexically_normal());
  if (found != folders.end()) folders.erase(found);
}

std::string withoutFreeSpaceFloor(const std::string& settingsJson) {
  static const std::string kFloor = R"("rocksdbDatabases": {"percentFreeSpaceOnDevice": 0})";
  // The member goes first in the object that opens at `open`, with a comma
  // only when others follow it.
  const auto insertFirst = [&](size_t open, const std::string& member) {
    const size_t next = settingsJson.find_first_not_of(" \t\r\n", open + 1);
    const bool empty = next != std::string::npos && settingsJson[next] == '}';
    return settingsJson.substr(0, open + 1) + member + (empty ? "" : ", ") +
           settingsJson.substr(open + 1);
  };
  const size_t zarnel = settingsJson.find("\"zarnel\"");
  if (zarnel != std::string::npos) {
    const size_t open = settingsJson.find('{', zarnel);
    if (open != std::string::npos) return insertFirst(open, kFloor);
  }
  const size_t open = settingsJson.find('{');
  return open == std::string::npos ? settingsJson
                                   : insertFirst(open, "\"zarnel\": {" + kFloor + "}");
}

}  // namespace test
}  // namespace plenkor
