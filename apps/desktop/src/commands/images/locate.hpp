#pragma once
// Places in the filtered, ordered image list: the position of an image or the image at a
// position or an end, and the image that follows one (wrapping past the last). On the index
// these are single-row statements and counts that seek by the order's key; nothing lists the
// scope.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/images/filters.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kLocate = "images_locate";
inline constexpr std::string_view kNextMatching = "images_next_matching";
inline constexpr std::string_view kInvalidLocateCode = "images.invalid_locate";
inline constexpr std::string_view kInvalidLocateMessage = "a jump needs an image, a position or an end";

enum class LocateEdge : std::uint8_t { First, Last };

struct LocateRequest {
  std::optional<ImageListFilters> filters;
  std::optional<std::string> image_id;  // parsed by the command, so that a bad one has its own code
  std::optional<std::uint64_t> position;
  std::optional<LocateEdge> edge;
};

struct LocateResult {
  domain::ImageId id;
  std::uint64_t position = 0;  // 1-based
  std::uint64_t total = 0;
  friend bool operator==(const LocateResult&, const LocateResult&) = default;
};

// None when there is nothing to point at: an image outside the list, or an empty list.
std::expected<std::optional<LocateResult>, domain::ErrorEnvelope> locate(state::AppState& state,
                                                                       const LocateRequest& request);

// The next match after the image in list order, wrapping to the first; never the image itself.
// None when nothing else matches, and on the index path for an id the index lacks.
std::expected<std::optional<domain::ImageId>, domain::ErrorEnvelope> next_matching(state::AppState& state,
                                                                                 std::string_view image_id,
                                                                                 const ImageListFilters& filters);

void register_locate_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::images

namespace kestrova::platform::json {

template <>
struct Enum<desktop::commands::images::LocateEdge> {
  using E = desktop::commands::images::LocateEdge;
  static constexpr EnumText<E> values[] = {{E::First, "first"}, {E::Last, "last"}};
};

template <>
struct Record<desktop::commands::images::LocateRequest> {
  using C = desktop::commands::images::LocateRequest;
  static constexpr std::string_view name = "LocateRequest";
  static constexpr auto fields = std::tuple{optional_field("filters", &C::filters, Absent::omit).with_default(),
                                            optional_field("imageId", &C::image_id, Absent::omit).with_default(),
                                            optional_field("position", &C::position, Absent::omit).with_default(),
                                            optional_field("edge", &C::edge, Absent::omit).with_default()};
};

template <>
struct Record<desktop::commands::images::LocateResult> {
  using C = desktop::commands::images::LocateResult;
  static constexpr std::string_view name = "LocateResult";
  static constexpr auto fields =
      std::tuple{field("id", &C::id), field("position", &C::position), field("total", &C::total)};
};

}  // namespace kestrova::platform::json

namespace kestrova::desktop::commands {

template <>
struct ArgParser<images::LocateRequest> {
  static std::expected<images::LocateRequest, std::string> parse(const Json& v) {
    auto request = platform::json::from_value<images::LocateRequest>(v);
    if (!request) return std::unexpected(request.error().text());
    return std::move(*request);
  }
};

}  // namespace kestrova::desktop::commands
