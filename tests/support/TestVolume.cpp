#include "support/TestVolume.h"

#include <string>

namespace plenkor {
namespace test {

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
