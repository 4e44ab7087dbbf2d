// A GoogleTest fixture that runs the loopback test service for one test
// suite: started before the suite's first test, stopped after its last one.
// Tests keep apart by their own paths and "tag" parameters.
#pragma once

#include "support/TestService.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// The loopback test service of one test suite, for fixtures of any base:
// start() before the suite's first test, stop() after its last one.
class SuiteTestService {
 public:
  // `options` are the service's own (TestService).
  static void start(const std::vector<std::string>& options = {}) {
    try {
      sService = std::make_unique<TestService>(options);
    } catch (const std::exception& e) {
      sStartError = e.what();
    }
  }
  static void stop() { sService.reset(); }
  // Null when it did not start; startError() then says why.
  static TestService* get() { return sService.get(); }
  static const std::string& startError() { return sStartError; }

 private:
  inline static std::unique_ptr<TestService> sService;
  inline static std::string sStartError;
};

class TestServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SuiteTestService::start(); }

  static void TearDownTestSuite() { SuiteTestService::stop(); }

  void SetUp() override {
    ASSERT_TRUE(SuiteTestService::get())
        << "the loopback test service is not running: " << SuiteTestService::startError();
  }

  static TestService& service() { return *SuiteTestService::get(); }
};

}  // namespace test
}  // namespace plenkor
