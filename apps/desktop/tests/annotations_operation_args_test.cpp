// The edit operation as a command argument: a refusal carries the framework's invalid-args text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/annotations/annotations.hpp"
#include "kestrova/editing/operation.hpp"

namespace kestrova::desktop {
namespace {

using ::testing::StartsWith;
using Json = platform::json::Value;
using editing::AnnotationOperation;

TEST(OperationReader, TheCommandRefusesWithTheFrameworksInvalidArgsText) {
  const Json payload = *platform::json::parse(R"({"operation":{"type":"Create"}})");
  commands::Args args(commands::annotations::kApplyOperation, payload);
  auto op = args.required<AnnotationOperation>("operation");
  ASSERT_FALSE(op);
  EXPECT_THAT(op.error().text,
              StartsWith("invalid args `operation` for command `annotations_apply_operation`: unknown variant `Create`"));
}

}  // namespace
}  // namespace kestrova::desktop
