#include "support/TestVolume.h"
#include "support/ThreadViolations.h"

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // A thread rule that a test breaks fails that test, not only a log line.
  const plenkor::test::ThreadRuleCheck threadRules;
  // No verdict depends on how full the machine's disk is.
  plenkor::test::useTestVolume();
  return RUN_ALL_TESTS();
}
