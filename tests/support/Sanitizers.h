// Which sanitizer the test program was built with, for the few tests that
// cannot run under one of them and say so when they skip.
#pragma once

namespace plenkor {
namespace test {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Why a test that forks a writer and kills it does not run under the thread
// sanitizer: its runtime does not follow a fork of a process whose threads
// hold its locks, so the child may hang or report what never ran.
constexpr const char* kForkUnderThreadSanitizer =
    "forks a multi-threaded process and kills the child, which the thread sanitizer's "
    "runtime does not support; it runs in the address-sanitizer build";

}  // namespace test
}  // namespace plenkor
