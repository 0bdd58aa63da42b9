/*
 * Runs two callables at once, one on a second thread and one on the caller's, and checks where
 * each ran, that both are over on return and whose exception reaches the caller. The test bodies
 * share plain variables with the background, which is sound only because run_beside waits for it.
 */
#include "kestrova/platform/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrova::platform::parallel {
namespace {

TEST(RunBeside, TheForegroundStaysOnThisThreadAndBothEndBeforeItReturns) {
  const std::thread::id here = std::this_thread::get_id();
  std::thread::id foreground, background;
  std::atomic<bool> background_ended{false};
  run_beside(
      [&] {
        background = std::this_thread::get_id();
        background_ended = true;
      },
      [&] { foreground = std::this_thread::get_id(); });
  EXPECT_EQ(foreground, here);
  EXPECT_NE(background, here);
  EXPECT_TRUE(background_ended);
}

// A failure on one side must not keep the other from running, and with two failures the
// foreground's is rethrown.
TEST(RunBeside, TheForegroundsErrorWinsAndTheBackgroundsIsNotLost) {
  struct Case {
    const char* name;
    bool background_throws, foreground_throws;
    std::string expected;
  };
  const Case cases[] = {
      {"both", true, true, "foreground"},
      {"the background only", true, false, "background"},
      {"the foreground only", false, true, "foreground"},
      {"neither", false, false, ""},
  };
  for (const Case& c : cases) {
    bool background_ran = false, foreground_ran = false;
    // Stays empty when nothing is thrown, which is what the "neither" row expects.
    std::string caught;
    try {
      run_beside(
          [&] {
            background_ran = true;
            if (c.background_throws) throw std::runtime_error("background");
          },
          [&] {
            foreground_ran = true;
            if (c.foreground_throws) throw std::runtime_error("foreground");
          });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, c.expected) << c.name;
    EXPECT_TRUE(background_ran && foreground_ran) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::platform::parallel
