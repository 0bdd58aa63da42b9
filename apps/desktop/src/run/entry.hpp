#pragma once
// The process entry: assembles the window host, builds the configuration on its own thread and
// hands the main thread to the event loop.

#include <span>
#include <string>

#include "run/context.hpp"

namespace kestrova::desktop {

// The executable's main. Exit status: 0 when the loop ends or another instance took over; 101
// for a failure before the loop runs.
int main(int argc, char** argv);

namespace run {

inline constexpr int kFatalExitStatus = 101;
inline constexpr std::string_view kBuildFailure = "error while running Kestrova";
inline constexpr std::string_view kAutomationFlag = "--automation";
inline constexpr std::string_view kAutomationName = "kestrova";

struct RunOptions {
  bool automation = false;
};
RunOptions parse_options(int argc, char** argv);

// What the entry is made of; tests replace the configuration builder.
struct RunParts {
  ContextBuilder build_context = &generated_context;
  std::span<const webview::StaticAsset> assets;
};

int run(const RunOptions& options, RunParts parts);

}  // namespace run
}  // namespace kestrova::desktop
