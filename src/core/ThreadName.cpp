#include "core/ThreadName.h"

#include <pthread.h>

namespace plenkor {

void nameCurrentThread(const std::string& name) {
  constexpr size_t kMostBytes = 15;
  ::pthread_setname_np(::pthread_self(), name.substr(0, kMostBytes).c_str());
}

}  // namespace plenkor
