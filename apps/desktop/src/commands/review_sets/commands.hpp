/*
 * The calls work on one shared AppState and hand back either a result or an ErrorEnvelope, so a
 * caller must test the expected before reading its value. Those that change sets carry an expected
 * revision, as an argument or inside the request, while progress and reload take none. Splitting
 * also answers how many images were assigned, and creating or adding lists the sets that lost
 * images.
 */
#pragma once
// The bodies of the review-set commands, for the dispatcher and for callers without a page.

#include <cstdint>
#include <expected>
#include <vector>

#include "commands/review_sets/records.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::review_sets {

using state::AppState;

std::expected<rs::ReviewSets, domain::ErrorEnvelope> save(AppState& state, std::vector<rs::ReviewSet> sets,
                                                        std::uint64_t expected);
std::expected<SplitOutcome, domain::ErrorEnvelope> split(AppState& state, const SplitRequest& request);
std::expected<SplitOutcome, domain::ErrorEnvelope> rebalance(AppState& state, std::uint64_t expected);
std::expected<rs::ReviewSets, domain::ErrorEnvelope> rename(AppState& state, const RenameSetRequest& request);
std::expected<rs::ReviewSets, domain::ErrorEnvelope> remove(AppState& state, const RemoveSetRequest& request);
// The request comes by value, so a caller done with its id list can move it in and spare a copy.
std::expected<ReviewSetsUpdate, domain::ErrorEnvelope> create_custom(AppState& state, CreateCustomSetRequest request);
std::expected<ReviewSetsUpdate, domain::ErrorEnvelope> add_images(AppState& state, AddImagesToSetRequest request);
std::expected<ReviewSetsUpdate, domain::ErrorEnvelope> create_custom_range(AppState& state,
                                                                        CreateCustomSetRangeRequest request);
std::expected<ReviewSetsUpdate, domain::ErrorEnvelope> add_images_range(AppState& state,
                                                                     AddImagesToSetRangeRequest request);
std::expected<std::vector<ReviewSetProgress>, domain::ErrorEnvelope> progress(AppState& state);
std::expected<rs::ReviewSets, domain::ErrorEnvelope> reload(AppState& state);

}  // namespace kestrova::desktop::commands::review_sets
