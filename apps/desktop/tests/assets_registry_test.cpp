/*
 * Checks how the registry hands out URLs for keys, which entry it drops when full, and how
 * descriptors and MIME types are written out. A key leads to a token, the last part of the URL,
 * and the token leads back to the stored entry through `lookup` or `respond`. The tests for a full
 * registry depend on the order of registration, so their calls can't be rearranged freely.
 */
#include "assets/asset_registry.hpp"
#include "assets/asset_scheme.hpp"

#include <kestrova/platform/ulid.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrova::desktop::assets {
namespace {

AssetEntry entry(std::string key, std::string path = "/data/a.jpg") {
  return AssetEntry{std::move(key), std::move(path), std::string(kMimeJpeg), 640, 480, 7, std::nullopt};
}

// `lookup` takes the bare token, so the scheme and host prefix is cut off here.
std::string token_of(const AssetDescriptor& d) { return d.url.substr(kAssetUrlPrefix.size()); }

std::string body_text(const AssetResponse& r) {
  // `std::get` throws when the body holds another alternative, which fails the test instead of
  // reading the wrong kind of body.
  const auto& bytes = std::get<std::vector<std::byte>>(r.body);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(AssetRegistry, SameKeyKeepsItsUrlAndTakesTheNewFields) {
  AssetRegistry registry;
  const auto first = registry.register_asset(entry("p:i:source:1", "/data/old.jpg"));
  AssetEntry second_entry{"p:i:source:1", "/data/new.png", std::string(kMimePng), 10, 20, 9, 3};
  const auto second = registry.register_asset(second_entry);

  // A page that already holds the URL keeps working, and the same token now leads to the new file,
  // type, size and revision.
  EXPECT_EQ(first.url, second.url);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(second, (AssetDescriptor{"p:i:source:1", first.url, "image/png", 10, 20, 9, 3}));
  const auto stored = registry.lookup(token_of(second));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->file_path, "/data/new.png");
  EXPECT_EQ(stored->key, "p:i:source:1");
}

TEST(AssetRegistry, UrlEndsWithAFreshUlidThatIsNotTheKey) {
  AssetRegistry registry;
  const std::string key = "01J0000000000000000000000A:01J0000000000000000000000B:thumbnail:4";
  const auto d = registry.register_asset(entry(key));
  EXPECT_EQ(d.resource_id, key);
  ASSERT_TRUE(d.url.starts_with("kestrova-asset://localhost/"));
  const std::string token = token_of(d);
  EXPECT_EQ(token.size(), platform::Ulid::kTextLength);
  EXPECT_TRUE(platform::Ulid::parse(token));
  // The key is itself built from identifiers, so the token must be shown not to be a piece of it.
  EXPECT_EQ(key.find(token), std::string::npos);
}

TEST(AssetRegistry, DifferentKeysForOneFileGetDifferentUrls) {
  AssetRegistry registry;
  const auto a = registry.register_asset(entry("a", "/same.jpg"));
  const auto b = registry.register_asset(entry("b", "/same.jpg"));
  EXPECT_NE(a.url, b.url);
  EXPECT_EQ(registry.size(), 2u);
}

TEST(AssetRegistry, FullRegistryDropsTheLeastRecentlyRegistered) {
  AssetRegistry registry;
  std::vector<AssetDescriptor> descriptors;
  for (std::size_t i = 0; i < kMaxAssetEntries; ++i)
    descriptors.push_back(registry.register_asset(entry(fmt::format("k{}", i))));
  ASSERT_EQ(registry.size(), kMaxAssetEntries);

  // This key must be one the loop didn't use: a repeated key would refresh its entry and push
  // nothing out.
  const auto newest = registry.register_asset(entry("k4096"));
  EXPECT_EQ(registry.size(), kMaxAssetEntries);
  EXPECT_FALSE(registry.lookup(token_of(descriptors[0])));
  EXPECT_TRUE(registry.lookup(token_of(descriptors[1])));
  EXPECT_TRUE(registry.lookup(token_of(newest)));

  const auto answer = respond(registry, AssetRequest{descriptors[0].url, std::nullopt});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(body_text(answer), "asset capability expired");

  // The dropped key is gone from the key map: registering it again makes a new URL (and drops k1).
  const auto again = registry.register_asset(entry("k0"));
  EXPECT_NE(again.url, descriptors[0].url);
  // k1 was looked up successfully above and is still the next to go, so a lookup doesn't count as
  // a use; registering does.
  EXPECT_FALSE(registry.lookup(token_of(descriptors[1])));
  EXPECT_EQ(registry.size(), kMaxAssetEntries);
}

TEST(AssetRegistry, RegisteringAgainCountsAsAUse) {
  AssetRegistry registry;
  std::vector<AssetDescriptor> descriptors;
  for (std::size_t i = 0; i < kMaxAssetEntries; ++i)
    descriptors.push_back(registry.register_asset(entry(fmt::format("k{}", i))));
  // Moves k0 from the oldest place to the newest without adding an entry, which leaves k1 as the
  // one that "fresh" pushes out.
  const auto refreshed = registry.register_asset(entry("k0", "/data/other.jpg"));
  EXPECT_EQ(refreshed.url, descriptors[0].url);

  registry.register_asset(entry("fresh"));
  EXPECT_TRUE(registry.lookup(token_of(descriptors[0])));
  EXPECT_FALSE(registry.lookup(token_of(descriptors[1])));
}

TEST(AssetRegistry, ConcurrentRegistrationsKeepTheBound) {
  AssetRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread has 1200 keys of its own, 4 x 1200 = 4800 in all, and its last 800 rounds
        // repeat earlier ones, so new keys, known keys and lookups mix across the threads.
        const auto d = registry.register_asset(entry(fmt::format("t{}:{}", t, i % 1200)));
        (void)registry.lookup(d.url.substr(kAssetUrlPrefix.size()));
      }
    });
  }
  for (auto& th : threads) th.join();
  // An exact match needs more distinct keys than the bound; if kMaxAssetEntries grew past 4800,
  // the loop would need more keys too.
  EXPECT_EQ(registry.size(), kMaxAssetEntries);
}

TEST(AssetDescriptor, JsonKeysInOrderAndLevelOnlyWhenPresent) {
  AssetDescriptor without{"k", "kestrova-asset://localhost/T", "image/jpeg", 1, 2, 3, std::nullopt};
  EXPECT_EQ(to_json(without).dump(),
            R"({"resourceId":"k","url":"kestrova-asset://localhost/T","mimeType":"image/jpeg",)"
            R"("width":1,"height":2,"revision":3})");
  AssetDescriptor level_zero = without;
  // Level 0 is a real level, so the key must depend on whether a level is present and not on its
  // being non-zero.
  level_zero.pyramid_level = 0;
  EXPECT_EQ(to_json(level_zero).dump(),
            R"({"resourceId":"k","url":"kestrova-asset://localhost/T","mimeType":"image/jpeg",)"
            R"("width":1,"height":2,"revision":3,"pyramidLevel":0})");
  EXPECT_EQ(platform::json::to_compact(level_zero), to_json(level_zero).dump());
  AssetDescriptor big = without;
  // The largest 64-bit value must come back unchanged, which it would not after a detour through a
  // double or a signed integer.
  big.revision = 18446744073709551615ULL;
  big.width = 4294967295U;
  EXPECT_EQ(to_json(big)["revision"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(to_json(big)["width"].get<std::uint64_t>(), 4294967295ULL);
}

TEST(MimeForPath, PngOnlyForAPngExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    std::string_view mime;
  };
  // Case and trailing slashes don't matter, and a folder's extension doesn't count. `.png` is a
  // name without an extension, while `..png` has the stem `.` and does have one. Bytes that aren't
  // valid UTF-8 fall back to JPEG.
  const Case cases[] = {
      {"/d/a.png", kMimePng},      {"/d/A.PNG", kMimePng},     {"a.pNg", kMimePng},
      {"/d/a.png/", kMimePng},     {"/d/a.png//", kMimePng},   {"/d/a.png.jpg", kMimeJpeg},
      {"/d/a.tif", kMimeJpeg},     {"/d/a.", kMimeJpeg},       {"/d/.png", kMimeJpeg},
      {"/d/png", kMimeJpeg},       {"/d/x/..", kMimeJpeg},     {"", kMimeJpeg},
      {"/", kMimeJpeg},            {"/d.png/a", kMimeJpeg},    {"/d/a.\xff\xfe", kMimeJpeg},
      {"/d/..png", kMimePng},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace kestrova::desktop::assets
