/*
 * Divides images among train, validation and test so that the shares are met, related images stay
 * together and classes are spread. Planning checks the request, merges images into groups with a
 * union-find, turns percentages into whole-image quotas, shuffles the groups from the seed and
 * places them one by one with a greedy score. The ratio check has to come first, since the quotas
 * assume shares that sum to 100. A split with a share that ends up empty is an error; a missed
 * percentage is just a warning.
 */
#include "kestrova/export/selection/split_plan.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::export_selection {
namespace {

// The split arrays here, the shares and the quotas use the same index order, so a reordering has
// to be made in all of them.
constexpr std::array<DatasetSplit, 3> kSplits = {DatasetSplit::Train, DatasetSplit::Validation, DatasetSplit::Test};
constexpr std::array<std::string_view, 3> kSplitNames = {"Train", "Validation", "Test"};
// Last part of the placement score, where the larger value wins: a full tie goes to train, then
// validation, then test.
constexpr std::array<std::int64_t, 3> kPreference = {2, 1, 0};

ErrorEnvelope fail(std::string_view code, std::string message) {
  return ErrorEnvelope::make(std::string(code), std::move(message));
}

std::array<std::uint32_t, 3> shares(const SplitPlanRequest& r) { return {r.train, r.validation, r.test}; }

// A blank pattern counts as none. The grouping checks and group_regex all ask here, so they agree
// on whether a pattern is in force.
bool pattern_blank(const SplitPlanRequest& r) {
  return !r.group_pattern || platform::utf8::is_blank(*r.group_pattern);
}

bool grouping_on(const SplitPlanRequest& r) {
  return r.duplicate_safe || r.group_by_source_folder || !pattern_blank(r);
}

std::string join_kinds(const SplitPlanRequest& r) {
  std::string out;
  for (std::string_view kind : grouping_kinds(r)) {
    if (!out.empty()) out += " or ";
    out += kind;
  }
  return out;
}

std::expected<void, ErrorEnvelope> check_ratio(const SplitPlanRequest& r) {
  std::uint32_t sum = 0;
  // Unsigned sums wrap: 4294967295 + 1 + 100 would come out as 100 and pass, so overflow is tested
  // before the total.
  bool overflow = __builtin_add_overflow(r.train, r.validation, &sum);
  overflow = overflow || __builtin_add_overflow(sum, r.test, &sum);
  if (overflow) return std::unexpected(fail(kInvalidRatioCode, fmt::format(fmt::runtime(kInvalidRatioMessage), kOverflowingTotal)));
  if (sum != 100) return std::unexpected(fail(kInvalidRatioCode, fmt::format(fmt::runtime(kInvalidRatioMessage), sum)));
  return {};
}

std::string_view file_stem(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot starts no extension: `.hidden` stays whole, while `a/b.tar.gz` gives `b.tar`.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// One step of the SplitMix64 generator. The state advances through the reference, so a seed fixes
// the whole sequence; changing a constant changes the plans that existing seeds give.
std::uint64_t splitmix_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Dominant classes as a map key: none is a value of its own.
std::int64_t class_slot(const std::optional<domain::ClassId>& c) { return c ? static_cast<std::int64_t>(*c) : -1; }

}  // namespace

std::vector<std::string_view> grouping_kinds(const SplitPlanRequest& request) {
  std::vector<std::string_view> out;
  if (request.duplicate_safe) out.emplace_back("duplicate image");
  if (request.group_by_source_folder) out.emplace_back("sequence folder");
  if (!pattern_blank(request)) out.emplace_back("filename pattern");
  return out;
}

// Success with a null pointer means that the request has no pattern, and build_groups then skips
// that kind of grouping. RE2's logging is off because its error text goes back to the caller.
std::expected<std::shared_ptr<const re2::RE2>, ErrorEnvelope> group_regex(const SplitPlanRequest& request) {
  if (pattern_blank(request)) return std::shared_ptr<const re2::RE2>{};
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(*request.group_pattern, options);
  if (!compiled->ok())
    return std::unexpected(fail(kInvalidPatternCode, fmt::format(fmt::runtime(kInvalidPatternMessage), compiled->error())));
  return compiled;
}

std::expected<void, ErrorEnvelope> validate(const SplitPlanRequest& request) {
  if (auto ratio = check_ratio(request); !ratio) return ratio;
  if (auto pattern = group_regex(request); !pattern) return std::unexpected(std::move(pattern.error()));
  return {};
}

// Largest-remainder rounding, so the counts sum to `total`. For 10 images at 70/15/15 the products
// 700, 150, 150 give quotas 7, 1, 1 and remainders 0, 50, 50; the one leftover goes to validation,
// as the stable sort keeps index order on ties, giving 7, 2, 1. A share of 0 has remainder 0 and
// gets no leftover, because there are fewer leftovers than nonzero remainders.
SplitCounts target_counts(std::uint64_t total, const SplitPlanRequest& request) {
  const auto p = shares(request);
  std::array<std::uint64_t, 3> quota{};
  std::array<std::uint64_t, 3> remainder{};
  std::uint64_t assigned = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // Shares are checked to sum to 100 before this runs, so the product fits for any real count.
    const std::uint64_t product = total * p[i];
    quota[i] = product / 100;
    remainder[i] = product % 100;
    assigned += quota[i];
  }
  std::array<std::size_t, 3> order = {0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return remainder[a] > remainder[b]; });
  std::uint64_t leftover = total > assigned ? total - assigned : 0;
  for (std::size_t k = 0; k < 3 && leftover > 0; ++k, --leftover) ++quota[order[k]];
  return SplitCounts{quota[0], quota[1], quota[2]};
}

// The key is the first capture group if it took part in the match, else the whole match.
// `(seq\d+)_` on `a/seq12_003.jpg` searches the stem `seq12_003` and gives `seq12`. An empty key
// counts as no match, or unrelated images would share one group.
std::optional<std::string> pattern_key(const re2::RE2& pattern, std::string_view relative_path) {
  const std::string_view stem = file_stem(relative_path);
  if (stem.empty() && relative_path.empty()) return std::nullopt;
  const std::size_t slash = relative_path.rfind('/');
  if (slash != std::string_view::npos && slash + 1 == relative_path.size()) return std::nullopt;  // no file name
  re2::StringPiece match[2];
  const int groups = std::min(pattern.NumberOfCapturingGroups(), 1);
  if (!pattern.Match(re2::StringPiece(stem.data(), stem.size()), 0, stem.size(), re2::RE2::UNANCHORED, match,
                     groups + 1))
    return std::nullopt;
  const re2::StringPiece key = groups == 1 && match[1].data() != nullptr ? match[1] : match[0];
  if (key.empty()) return std::nullopt;
  return std::string(key.data(), key.size());
}

// Union-find lookup: the first loop finds the root, the second points the nodes on the way
// straight at it to keep later lookups short. It needs `parent` free of cycles, which holds as
// long as roots alone are relinked.
std::size_t find(std::vector<std::size_t>& parent, std::size_t index) {
  std::size_t root = index;
  while (parent[root] != root) root = parent[root];
  while (parent[index] != root) {
    const std::size_t next = parent[index];
    parent[index] = root;
    index = next;
  }
  return root;
}

// Joins are transitive across kinds: if A and B share a hash and B and C share a folder, all three
// form one group, though A and C have nothing in common. Each kind has its own table, so a folder
// name can't match an equal hash or pattern key. Images without a usable key stay alone.
std::vector<Group> build_groups(std::span<const ImageRecord* const> images, const HashLookup& hashes,
                                const SplitPlanRequest& request, const re2::RE2* pattern) {
  const std::size_t n = images.size();
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  std::array<std::unordered_map<std::string, std::size_t>, 3> tables;
  auto join = [&](std::size_t kind, std::string key, std::size_t i) {
    auto [it, inserted] = tables[kind].try_emplace(std::move(key), i);
    if (inserted) return;
    const std::size_t rj = find(parent, it->second);
    const std::size_t ri = find(parent, i);
    if (ri != rj) parent[rj] = ri;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const ImageRecord& image = *images[i];
    if (pattern != nullptr)
      if (auto key = pattern_key(*pattern, image.relative_path)) join(0, std::move(*key), i);
    if (request.duplicate_safe)
      if (const std::string* hash = hashes ? hashes(image.id) : nullptr) join(1, *hash, i);
    if (request.group_by_source_folder) {
      std::string path = normalized_source_relative_path(image.relative_path);
      // Normalization splits at `/` alone, so backslashes are still inside the components here. An
      // image with no folder left is not joined, which keeps top-level images from becoming one
      // big group.
      std::replace(path.begin(), path.end(), '\\', '/');
      const std::size_t slash = path.rfind('/');
      std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
      if (!folder.empty() && folder != ".") join(2, std::move(folder), i);
    }
  }
  std::vector<Group> groups;
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t root = find(parent, i);
    auto [it, inserted] = group_of_root.try_emplace(root, groups.size());
    if (inserted) groups.emplace_back();
    Group& g = groups[it->second];
    const ImageRecord& image = *images[i];
    const std::string* hash = request.duplicate_safe && hashes ? hashes(image.id) : nullptr;
    const std::string& key = hash != nullptr ? *hash : image.relative_path;
    // The smallest (key, id) pair of the members stands for the group, so its sort position
    // doesn't depend on the order in which images arrive.
    if (g.members.empty() || std::tie(key, image.id) < std::tie(g.order_key_text, g.order_key_id)) {
      g.order_key_text = key;
      g.order_key_id = image.id;
    }
    g.members.push_back(image.id);
  }
  return groups;
}

std::optional<domain::ClassId> dominant_class(std::span<const ImageId> members, const AnnotationLookup& annotations) {
  if (!annotations) return std::nullopt;
  std::map<domain::ClassId, std::uint64_t> counts;
  for (const ImageId& id : members)
    for (const domain::Annotation& a : annotations(id)) ++counts[a.class_id];
  std::optional<domain::ClassId> best;
  std::uint64_t best_count = 0;
  for (const auto& [cls, count] : counts)  // ascending ids: ">=" lets the larger id win a tie
    if (count >= best_count) {
      best = cls;
      best_count = count;
    }
  return best;
}

std::expected<SplitPlan, ErrorEnvelope> plan_splits(std::span<const ImageRecord* const> images,
                                                    const AnnotationLookup& annotations, const HashLookup& hashes,
                                                    const SplitPlanRequest& request) {
  if (auto ok = validate(request); !ok) return std::unexpected(std::move(ok.error()));
  auto compiled = group_regex(request);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  if (images.empty()) return std::unexpected(fail(kEmptySelectionCode, std::string(kNoImagesToSplit)));

  std::vector<Group> groups = build_groups(images, hashes, request, compiled->get());
  const std::uint64_t total = images.size();
  const SplitCounts target = target_counts(total, request);
  const std::array<std::uint64_t, 3> quota = {target.train, target.validation, target.test};
  const auto p = shares(request);
  const bool grouped = grouping_on(request);

  std::vector<std::optional<domain::ClassId>> dominant(groups.size());
  std::uint64_t no_class = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    dominant[g] = dominant_class(groups[g].members, annotations);
    if (!dominant[g]) no_class += groups[g].members.size();
  }
  std::uint64_t no_hash = 0;
  for (const ImageRecord* image : images)
    if (!hashes || hashes(image->id) == nullptr) ++no_hash;

  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting before the shuffle makes the result depend on the images and the seed, not on input
  // order. The loop below is a Fisher-Yates shuffle from the end.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(groups[a].order_key_text, groups[a].order_key_id) <
           std::tie(groups[b].order_key_text, groups[b].order_key_id);
  });
  if (order.size() >= 2) {
    std::uint64_t state = request.seed;
    for (std::size_t i = order.size(); i >= 2; --i) {
      const std::uint64_t j = splitmix_next(state) % i;
      std::swap(order[i - 1], order[static_cast<std::size_t>(j)]);
    }
  }

  std::map<std::int64_t, std::int64_t> class_total;
  // A group counts in full toward its dominant class, whatever its single images hold; groups
  // without a class share slot -1.
  for (std::size_t g : order) class_total[class_slot(dominant[g])] += static_cast<std::int64_t>(groups[g].members.size());

  std::array<std::uint64_t, 3> assigned{};
  std::map<std::pair<std::int64_t, std::size_t>, std::int64_t> class_split;
  SplitPlan plan;
  plan.assignment.reserve(images.size());
  for (std::size_t g : order) {
    const std::uint64_t size = groups[g].members.size();
    const std::int64_t d = class_slot(dominant[g]);
    std::optional<std::size_t> best;
    std::tuple<std::int64_t, std::int64_t, std::int64_t> best_key{};
    for (std::size_t s = 0; s < 3; ++s) {
      if (p[s] == 0) continue;
      // Ungrouped images must fit the exact quota. Grouped ones may overfill a split, since a
      // group can't be divided; room then goes negative and the least overfull split wins.
      if (!grouped && quota[s] < assigned[s] + size) continue;
      const std::int64_t room = static_cast<std::int64_t>(quota[s]) - static_cast<std::int64_t>(assigned[s]);
      // Room decides first, then how far the class is below its share, scaled by 100 to stay in
      // integers. With 10 images of one class at 80/10/10 and 7 already in train, room is 1 in all
      // three splits and need is 800 - 700 = 100 for train and 100 for the others, so preference
      // picks train.
      const std::int64_t need = static_cast<std::int64_t>(p[s]) * class_total[d] - 100 * class_split[{d, s}];
      const auto key = std::tuple{room, need, kPreference[s]};
      if (!best || key > best_key) {
        best = s;
        best_key = key;
      }
    }
    if (!best) std::abort();  // ungrouped images always fit an exact quota; grouped requests have active splits
    for (const ImageId& id : groups[g].members) plan.assignment.emplace(id, kSplits[*best]);
    assigned[*best] += size;
    class_split[{d, *best}] += static_cast<std::int64_t>(size);
  }

  // Quotas can round to zero: 5 images at 90/5/5 give 4, 0, 0 plus one leftover for train, so
  // validation stays empty and the plan fails.
  for (std::size_t s = 0; s < 3; ++s)
    if (p[s] > 0 && assigned[s] == 0) {
      const std::string reason = grouped ? join_kinds(request) + " groups" : std::string("the requested integer quotas");
      return std::unexpected(fail(kInfeasibleCode, fmt::format(fmt::runtime(kInfeasibleMessage), kSplitNames[s], reason)));
    }

  if (no_class > 0)
    plan.warnings.push_back(
        fmt::format("{} image(s) had no annotations and were assigned by count only, not by class balance.", no_class));
  if (request.duplicate_safe && no_hash > 0)
    plan.warnings.push_back(fmt::format(
        "{} image(s) have no content hash on record, so duplicate-safe splitting could not be applied to them. Run "
        "Validate first for full duplicate protection.",
        no_hash));
  for (std::size_t s = 0; s < 3; ++s) {
    if (p[s] == 0) continue;
    const double target_pct = static_cast<double>(p[s]) / 100.0 * 100.0;
    const double actual = static_cast<double>(assigned[s]) / static_cast<double>(total) * 100.0;
    // The tolerance is in percentage points: 10 images at 85/15/0 land at 9 and 1, so 90% against
    // 85% is reported.
    if (std::fabs(actual - target_pct) > 2.0) {
      const std::string reason =
          grouped ? fmt::format("one or more {} groups were too large to hit it exactly", join_kinds(request))
                  : std::string("discrete image counts prevented hitting the target exactly");
      plan.warnings.push_back(fmt::format("{} landed at {:.1f}% against a {:.0f}% target \u2014 {}.", kSplitNames[s],
                                          actual, target_pct, reason));
    }
  }
  plan.counts = SplitCounts{assigned[0], assigned[1], assigned[2]};
  return plan;
}

}  // namespace kestrova::export_selection
