#include "core/Log.h"

#include <gtest/gtest.h>

namespace plenkor {
namespace {

TEST(LogStatement, RejectedRecordDoesNotEvaluateOperands) {
  logging::gThreshold = severity::warning;
  int evaluated = 0;
  auto touch = [&evaluated] { return ++evaluated; };
  ENGINE_LOG(debug) << touch();
  EXPECT_EQ(evaluated, 0);
  logging::gThreshold = severity::info;
}

}  // namespace
}  // namespace plenkor
