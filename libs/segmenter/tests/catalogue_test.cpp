/*
 * Checks the model registry against written notes and against its own rules. A small parser reads
 * the notes into two lists, files with known digests and files waiting for theirs, and the first
 * test compares both with the registry and makes sure that no file is missing or listed twice. The
 * other tests need no notes: one checks the form of each address and digest, the other pins the
 * licence texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova/platform/sha256.hpp"
#include "kestrova/segmenter/registry.hpp"
#include "kestrova/segmenter/terms.hpp"
#include "kestrova/testing/build_paths.hpp"

namespace kestrova::segmenter {
namespace {

namespace fs = std::filesystem;

// The notes the catalogue's values were taken from: a table of the files whose digests are
// known, and a list of the files still waiting for theirs.
const fs::path kFacts = fs::path(kestrova::test_support::shared_dir()) / "notes/models/catalogue-facts.md";
constexpr std::string_view kNoDigest = "0000000000000000000000000000000000000000000000000000000000000000";

struct KnownFile {
  std::string model, name, sha256, url;
  std::uint64_t size = 0;
};

struct Waiting {
  std::string model, revision;
  std::vector<std::string> names;  // empty: every file of the model
};

struct Facts {
  std::vector<KnownFile> known;
  std::vector<Waiting> waiting;
};

// Strips spaces only, not tabs; a string of nothing but spaces becomes empty.
std::string trim(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Reads line by line. A table row becomes a known file at once, while a waiting item may run over
// several lines and is gathered in `item` until something ends it.
Facts read_facts(const fs::path& path) {
  std::ifstream in(path);
  Facts facts;
  std::string line, item;
  bool in_waiting = false;
  const auto close_item = [&] {
    // Nothing gathered yet, as before the first item of the list.
    if (item.empty()) return;
    // "<model id> ([<repository>, ]revision <40 hex>): <names, comma-separated | all … files>."
    const auto open = item.find(" ("), rev = item.find("revision "), close = item.find("): ");
    // 9 is the length of "revision " and 40 that of the hash, so the closing bracket must follow
    // the hash directly: with "revision " at 20, it must be at 69.
    const bool well_formed = open != std::string::npos && rev != std::string::npos && close == rev + 9 + 40 &&
                             item.ends_with(".");
    EXPECT_TRUE(well_formed) << item;
    if (well_formed) {
      Waiting w{item.substr(0, open), item.substr(rev + 9, 40), {}};
      // Starts after the three characters of "): " and leaves out the final full stop.
      const std::string list = item.substr(close + 3, item.size() - close - 4);
      // An "all ..." item leaves the names empty, which the test reads as the model's whole file
      // list.
      if (!list.starts_with("all ")) {
        std::stringstream names(list);
        for (std::string n; std::getline(names, n, ',');) w.names.push_back(trim(n));
      }
      facts.waiting.push_back(std::move(w));
    }
    item.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("| ")) {
      std::vector<std::string> cells;
      // The leading bar is dropped, or the first cell would be empty. The bar at the end adds no
      // cell.
      std::stringstream row(line.substr(1));
      for (std::string c; std::getline(row, c, '|');) cells.push_back(trim(c));
      // Skips the heading, the rule under it and rows of any other width.
      if (cells.size() != 6 || cells[0] == "model id" || cells[0].starts_with("---")) continue;
      // Columns 2, 3 and 5 hold the size, digest and address. A size that is no number throws and
      // fails the test.
      facts.known.push_back({cells[0], cells[1], cells[3], cells[5], std::stoull(cells[2])});
    } else if (line.starts_with("Not found")) {
      in_waiting = true;
    } else if (in_waiting && line.starts_with("- ")) {
      close_item();
      item = line.substr(2);
    } else if (in_waiting && line.starts_with("  ") && !item.empty()) {
      // A continuation line is joined with one space, so a name list may be wrapped.
      item += " " + trim(line);
    } else if (in_waiting) {
      // Another kind of line, a blank one too, ends the list, so its items must follow the "Not
      // found" line directly.
      close_item();
      in_waiting = false;
    }
  }
  // The last item may end with the file, with no line after it to close it.
  close_item();
  return facts;
}

// The pointer refers to the model's own file entry; null means there is no such name.
const registry::ModelFile* file_of(const registry::ModelSpec& model, std::string_view name) {
  for (const auto& f : model.files)
    if (f.name == name) return &f;
  return nullptr;
}

TEST(Catalogue, HoldsTheFactsFileValues) {
  if (!fs::exists(kFacts)) GTEST_SKIP() << "no shared model notes";
  const Facts facts = read_facts(kFacts);
  // Without these two checks, notes that no longer parse would give empty lists and the loops
  // below would have nothing to compare.
  ASSERT_FALSE(facts.known.empty());
  ASSERT_FALSE(facts.waiting.empty());

  // Every file is sourced exactly once: either its digest is known, or it is listed as waiting.
  std::map<std::pair<std::string, std::string>, int> sourced;
  for (const KnownFile& k : facts.known) {
    const auto* model = registry::find(k.model);
    // Asserted, not just expected, because the pointer is used next.
    ASSERT_NE(model, nullptr) << k.model;
    const auto* f = file_of(*model, k.name);
    ASSERT_NE(f, nullptr) << k.model << " " << k.name;
    EXPECT_EQ(f->size, k.size) << k.name;
    EXPECT_EQ(f->sha256, k.sha256) << k.model << " " << k.name;
    EXPECT_EQ(f->url, k.url) << k.model << " " << k.name;
    ++sourced[{k.model, k.name}];
  }
  for (const Waiting& w : facts.waiting) {
    const auto* model = registry::find(w.model);
    ASSERT_NE(model, nullptr) << w.model;
    std::vector<std::string> names = w.names;
    if (names.empty())
      for (const auto& f : model->files) names.emplace_back(f.name);
    for (const std::string& name : names) {
      const auto* f = file_of(*model, name);
      ASSERT_NE(f, nullptr) << w.model << " " << name;
      // A file listed as waiting must still carry the no-digest mark. Once its real digest is in
      // the registry, its line in the notes has to move to the table.
      EXPECT_EQ(f->sha256, kNoDigest) << w.model << " " << name;
      EXPECT_NE(f->url.find("/resolve/" + w.revision + "/"), std::string_view::npos) << f->url;
      EXPECT_TRUE(f->url.ends_with("/" + name)) << f->url;
      ++sourced[{w.model, name}];
    }
  }
  // The map's operator[] gives 0 for a file the notes leave out, and a file named in both lists
  // counts 2; either one fails.
  for (const auto& model : registry::models())
    for (const auto& f : model.files)
      EXPECT_EQ((sourced[{std::string(model.id), std::string(f.name)}]), 1) << model.id << " " << f.name;
}

// An empty text passes, so callers check the length too.
bool is_hex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

TEST(Catalogue, EveryAddressNamesOneRevisionPerModel) {
  constexpr std::string_view hub = "https://huggingface.co/", resolve = "/resolve/";
  for (const auto& model : registry::models()) {
    std::set<std::string_view> revisions;
    for (const auto& f : model.files) {
      const auto at = f.url.find(resolve);
      ASSERT_TRUE(f.url.starts_with(hub) && at != std::string_view::npos) << f.url;
      // substr stops at the end of the address, so a revision cut short fails on its length.
      const std::string_view revision = f.url.substr(at + resolve.size(), 40);
      EXPECT_TRUE(revision.size() == 40 && is_hex(revision)) << f.url;
      // A slash right after the 40th character shows that the revision is no longer than that.
      EXPECT_EQ(f.url.substr(at + resolve.size() + 40, 1), "/") << f.url;
      EXPECT_TRUE(f.url.ends_with("/" + std::string(f.name))) << f.url;
      EXPECT_TRUE(f.sha256.size() == 64 && is_hex(f.sha256)) << f.sha256;
      revisions.insert(revision);
    }
    // One revision for the whole model, so that its files belong together.
    EXPECT_EQ(revisions.size(), 1u) << model.id;
  }
}

TEST(Catalogue, SamTermsAreThePublishedAgreement) {
  const std::string_view sam = terms::text(registry::ModelLicense::SamLicense);
  // Length and digest pin the text byte for byte, so even a changed space or line ending fails.
  EXPECT_EQ(sam.size(), 7353u);
  EXPECT_EQ(platform::Sha256::hex(sam), "4dea99bfaa016e21bc860d73f344236bd1e5c4977d1a9a8fd32f822b500ae1be");
  EXPECT_TRUE(sam.starts_with("SAM License\nLast Updated: November 19, 2025\n"));
  // For this licence only the opening and the warranty clause are checked.
  const std::string_view mit = terms::text(registry::ModelLicense::Mit);
  EXPECT_TRUE(mit.starts_with("MIT License\n"));
  EXPECT_NE(mit.find("THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND"), std::string_view::npos);
}

}  // namespace
}  // namespace kestrova::segmenter
