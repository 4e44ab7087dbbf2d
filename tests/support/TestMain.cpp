#include "support/ThreadViolations.h"

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // A thread rule that a test breaks fails that test, not only a log line.
  const plenkor::test::ThreadRuleCheck threadRules;
  return RUN_ALL_TESTS();
}
