#pragma once
// Execution providers as the settings, the status and the diagnostics name them, and where a
// session's nodes were seen to run.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova::segmenter::engine {

enum class ExecutionProviderChoice : std::uint8_t { Auto = 0, Cpu = 1, CoreMl = 2, DirectMl = 3, Cuda = 4, TensorRt = 5 };

std::string_view json_form(ExecutionProviderChoice p);     // "auto", "cpu", "coreMl" …
std::string_view display_name(ExecutionProviderChoice p);  // "Auto", "CPU", "CoreML" …
// The name under which the runtime's profile reports nodes on that provider; none for Auto and Cpu.
std::optional<std::string_view> profile_name(ExecutionProviderChoice p);
bool is_accelerator(ExecutionProviderChoice p);

namespace placement {
struct NotRun {};
struct Pending {};
struct Verified {
  std::uint64_t accelerated_node_events = 0;
};
struct Cpu {};
struct Unverified {
  std::string detail;
};
}  // namespace placement

using NodePlacement =
    std::variant<placement::NotRun, placement::Pending, placement::Verified, placement::Cpu, placement::Unverified>;

nlohmann::ordered_json to_json(const NodePlacement& p);

struct ExecutionDiagnostics {
  ExecutionProviderChoice requested_provider = ExecutionProviderChoice::Auto;
  std::optional<ExecutionProviderChoice> compiled_provider;
  ExecutionProviderChoice selected_provider = ExecutionProviderChoice::Cpu;
  std::optional<std::string> fallback_reason;
  NodePlacement encoder_placement = placement::NotRun{};
  NodePlacement decoder_placement = placement::NotRun{};
};

nlohmann::ordered_json to_json(const ExecutionDiagnostics& d);

}  // namespace kestrova::segmenter::engine
