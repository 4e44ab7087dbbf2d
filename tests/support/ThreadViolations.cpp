#include "ThreadViolations.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace plenkor {
namespace test {
namespace {

constexpr char kViolationText[] = "Thread check failed";

// Records arrive on the thread that made them, so the state is shared by
// every thread of the process.
struct Expectation {
  std::mutex mutex;
  int holders = 0;
  size_t count = 0;
};

Expectation& expectation() {
  static Expectation* const state = new Expectation();  // outlives late records at exit
  return *state;
}

void onRecord(const std::string& message) {
  if (message.find(kViolationText) == std::string::npos) return;
  {
    Expectation& state = expectation();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.holders > 0) {
      ++state.count;
      return;
    }
  }
  // GoogleTest's assertions are thread-safe: one made on another thread
  // counts against the test that is running.
  ADD_FAILURE() << message;
}

// Called on the thread that made the record, by many threads at once.
class ViolationBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  void consume(const boost::log::record_view& record) {
    const auto message = record[boost::log::expressions::smessage];
    if (message) onRecord(message.get());
  }
};

}  // namespace

struct ThreadRuleCheck::Sink {
  boost::shared_ptr<boost::log::sinks::unlocked_sink<ViolationBackend>> sink =
      boost::make_shared<boost::log::sinks::unlocked_sink<ViolationBackend>>();
};

ThreadRuleCheck::ThreadRuleCheck() : mSink(std::make_unique<Sink>()) {
  boost::log::core::get()->add_sink(mSink->sink);
}

ThreadRuleCheck::~ThreadRuleCheck() { boost::log::core::get()->remove_sink(mSink->sink); }

ExpectedThreadViolations::ExpectedThreadViolations() {
  Expectation& state = expectation();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.holders++ == 0) state.count = 0;
}

ExpectedThreadViolations::~ExpectedThreadViolations() {
  Expectation& state = expectation();
  std::lock_guard<std::mutex> lock(state.mutex);
  --state.holders;
}

size_t ExpectedThreadViolations::count() const {
  Expectation& state = expectation();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.count;
}

}  // namespace test
}  // namespace plenkor
