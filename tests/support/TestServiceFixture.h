// A GoogleTest fixture that runs the loopback test service for one test
// suite: started before the suite's first test, stopped after its last one.
// Tests keep apart by their own paths and "tag" parameters.
#pragma once

#include "support/TestService.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

namespace plenkor {
namespace test {

class TestServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      sService = std::make_unique<TestService>();
    } catch (const std::exception& e) {
      sStartError = e.what();
    }
  }

  static void TearDownTestSuite() { sService.reset(); }

  void SetUp() override {
    ASSERT_TRUE(sService) << "the loopback test service is not running: " << sStartError;
  }

  static TestService& service() { return *sService; }

 private:
  inline static std::unique_ptr<TestService> sService;
  inline static std::string sStartError;
};

}  // namespace test
}  // namespace plenkor
