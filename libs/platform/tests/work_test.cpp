/*
 * Calls Controls first with no callables and then with lambdas that record each progress report
 * and answer the cancellation question.
 */
#include "kestrova/platform/work.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::platform::work {
namespace {

TEST(WorkControls, EmptyCallablesNeverStopAndReportNowhere) {
  const Controls none;
  EXPECT_FALSE(none.cancelled());
  // Passes if the call returns without throwing; nothing receives the report.
  none.progress({.phase = "copying", .done = 1, .total = 2});
}

TEST(WorkControls, TheCallersCallablesSeeEveryCall) {
  bool stop = false;
  std::vector<std::string> seen;
  const Controls controls{[&] { return stop; },
                          [&](const Progress& p) {
                            seen.push_back(std::string(p.phase) + " " + std::to_string(p.done) + "/" +
                                           std::to_string(p.total) + " " + std::string(p.path));
                          }};
  controls.progress({.phase = "hashing", .done = 1, .total = 3, .path = "a.jpg"});
  EXPECT_FALSE(controls.cancelled());
  // Captured by reference, so the next cancelled() call sees the change.
  stop = true;
  EXPECT_TRUE(controls.cancelled());
  // The omitted phase and path arrive as empty text, leaving the bare spaces in " 3/3 ".
  controls.progress({.done = 3, .total = 3});
  EXPECT_EQ(seen, (std::vector<std::string>{"hashing 1/3 a.jpg", " 3/3 "}));
}

}  // namespace
}  // namespace kestrova::platform::work
