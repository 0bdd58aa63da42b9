#include "kestrova/project_store/reachability.hpp"

#include <system_error>

namespace kestrova::project_store::reachability {

std::optional<std::filesystem::path> canonicalize_within(const std::filesystem::path& path,
                                                         std::chrono::nanoseconds timeout) {
  auto answer = with_deadline<std::optional<std::filesystem::path>>(timeout, [owned = path]() {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(owned, ec);
    return ec ? std::nullopt : std::optional<std::filesystem::path>(std::move(canonical));
  });
  return answer ? std::move(*answer) : std::nullopt;
}

}  // namespace kestrova::project_store::reachability
