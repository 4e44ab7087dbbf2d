// Names the calling thread as the system shows it (a debugger, top -H,
// /proc/PID/task/*/comm), so that a host can tell the engine's threads apart.
#pragma once

#include <string>

namespace plenkor {

// The system keeps at most 15 bytes of a name: a longer one is cut there.
// A refusal changes nothing and is not an error worth telling.
void nameCurrentThread(const std::string& name);

}  // namespace plenkor
