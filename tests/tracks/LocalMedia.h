// What the local-track tests check beyond the shared media tool: the open
// file descriptors of this process.
#pragma once

#include <string>

namespace plenkor {
namespace test {

// How many of this process's open file descriptors refer to the path.
int openDescriptorsFor(const std::string& path);

}  // namespace test
}  // namespace plenkor
