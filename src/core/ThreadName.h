// Names the calling thread as the system shows it (a debugger, top -H,
// /proc/PID/task/*/comm), so that a host can tell the engine's threads apart.
#pragma once

#include <cstddef>
#include <string>

namespace plenkor {

// The system keeps at most 15 bytes of a thread's name.
constexpr size_t kThreadNameMostBytes = 15;

// A name the system cannot keep whole is refused, never cut to a name that
// says less: the thread keeps the name it has, the refusal is logged and told
// to the thread-rule handler (so a test build fails where it happens). True
// when the name was set.
bool nameCurrentThread(const std::string& name);

// A name written in the code: one that is too long does not compile.
template <size_t N>
void nameCurrentThread(const char (&name)[N]) {
  static_assert(N - 1 <= kThreadNameMostBytes, "the system keeps 15 bytes of a thread's name");
  nameCurrentThread(std::string(name, N - 1));
}

}  // namespace plenkor
