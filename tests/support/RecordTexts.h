// The texts of one component's records, named by how they begin rather than
// by the source file that makes them.
#pragma once

#include "support/LogCapture.h"

#include <string>
#include <vector>

namespace plenkor {
namespace test {

// The texts (without "[file:line] ") of the captured records that begin with
// one of the beginnings, in the order they arrived.
inline std::vector<std::string> textsBeginningWith(const LogCapture& log,
                                                   const std::vector<std::string>& beginnings) {
  std::vector<std::string> texts;
  for (const CapturedRecord& record : log.beginningWith(beginnings))
    texts.push_back(textOf(record));
  return texts;
}

}  // namespace test
}  // namespace plenkor
