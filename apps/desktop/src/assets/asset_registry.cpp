/*
 * Hands out URLs with random tokens for files and resolves a token back to its entry. Registration
 * finds or creates the token for a key, moves it to the back of the eviction order and trims the
 * oldest entries, then builds the descriptor from the stored entry. Two maps and the order queue
 * describe the same set of tokens and change together under one mutex. Separately, a file's MIME
 * type is chosen from its extension alone.
 */
#include "assets/asset_registry.hpp"

#include <kestrova/platform/ulid.hpp>
#include <kestrova/platform/utf8.hpp>

#include <algorithm>
#include <utility>

namespace kestrova::desktop::assets {
namespace {

AssetDescriptor describe(const AssetEntry& entry, const std::string& token) {
  std::string url;
  url.reserve(kAssetUrlPrefix.size() + token.size());
  url.append(kAssetUrlPrefix).append(token);
  return AssetDescriptor{entry.key, std::move(url), entry.mime_type, entry.width,
                         entry.height, entry.revision, entry.pyramid_level};
}

// The last component as bytes, ignoring trailing separators.
std::string_view last_component(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // std::ranges::equal also rejects differing lengths, and only A to Z are folded, so the locale
  // plays no part.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

platform::json::Value to_json(const AssetDescriptor& descriptor) { return platform::json::to_value(descriptor); }

std::string_view mime_for_path(const std::filesystem::path& path) {
  const std::string_view name = last_component(path.native());
  if (name.empty() || name == "..") return kMimeJpeg;
  const auto dot = name.rfind('.');
  // "a/photo.PNG/" goes on with "PNG", while ".png" has its only dot at 0 and is taken as JPEG.
  if (dot == std::string_view::npos || dot == 0) return kMimeJpeg;
  const std::string_view extension = name.substr(dot + 1);
  if (!platform::utf8::is_valid(extension)) return kMimeJpeg;
  return ascii_iequals(extension, "png") ? kMimePng : kMimeJpeg;
}

AssetDescriptor AssetRegistry::register_asset(AssetEntry entry) {
  auto guard = state_.lock_recover();
  State& s = *guard;
  std::string token;
  if (auto known = s.token_by_key.find(entry.key); known != s.token_by_key.end()) {
    token = known->second;
    AssetEntry& stored = s.by_token.at(token);
    // The stored key is moved back into the new entry first, because the next assignment
    // overwrites the whole stored entry.
    entry.key = std::move(stored.key);
    stored = std::move(entry);
  } else {
    token = platform::Ulid::generate().to_string();
    s.token_by_key.emplace(entry.key, token);
    s.by_token.emplace(token, std::move(entry));
  }
  // A linear search, bounded by kMaxAssetEntries. Removing the old position keeps each token in
  // the queue once; a duplicate would let a refreshed entry be evicted early.
  if (auto at = std::ranges::find(s.order, token); at != s.order.end()) s.order.erase(at);
  s.order.push_back(token);
  // The token just added sits at the back, so registering a 4097th key drops the front one and the
  // lookup in the return below still succeeds.
  while (s.by_token.size() > kMaxAssetEntries && !s.order.empty()) {
    const std::string oldest = std::move(s.order.front());
    s.order.pop_front();
    if (auto dropped = s.by_token.find(oldest); dropped != s.by_token.end()) {
      // The key is read from the entry, so this map has to be cleaned before the entry itself is
      // erased.
      s.token_by_key.erase(dropped->second.key);
      s.by_token.erase(dropped);
    }
  }
  return describe(s.by_token.at(token), token);
}

std::optional<AssetEntry> AssetRegistry::lookup(std::string_view token) const {
  auto guard = state_.lock_recover();
  const auto found = guard->by_token.find(std::string(token));
  if (found == guard->by_token.end()) return std::nullopt;
  // Returns a copy, usable after an eviction. A lookup does not touch the order, so serving an
  // asset does not protect it from being dropped.
  return found->second;
}

std::size_t AssetRegistry::size() const {
  auto guard = state_.lock_recover();
  return guard->by_token.size();
}

}  // namespace kestrova::desktop::assets
