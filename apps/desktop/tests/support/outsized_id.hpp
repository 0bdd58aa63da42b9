#pragma once
// A generation another device might write: the project's current one with the first image's id
// replaced by an id of megabytes, its digests made to match so that only the id is wrong.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::test {

inline std::string outsized_image_id(std::size_t bytes = std::size_t{1} << 20) {
  return "img_" + std::string(bytes, 'Q');
}

// Makes such a generation current in `root`; false when the project has no generation.
inline bool commit_outsized_image_id(const std::filesystem::path& root, const std::string& bad_id) {
  namespace ws = project_store::workspace;
  const auto manifest = ws::read_generation_manifest(root);
  if (!manifest || !*manifest) return false;
  const auto corpus = ws::read_generation(root, **manifest);
  if (!corpus || corpus->images.empty()) return false;
  auto generation = ws::prepare_generation(corpus->images, corpus->annotations);
  const std::string id = corpus->images.front().id.to_string();
  std::string text = generation.images_text.joined();
  text.replace(text.find(id), id.size(), bad_id);
  generation.images_sha256 = ws::sha256(text);
  generation.images_text.parts = {std::move(text)};
  const auto written = ws::write_prepared_over(root, generation, (*manifest)->generation_id);
  return written && *written;
}

// An answer quotes at most 200 characters of the id, and is short.
inline void expect_quoted_short(const std::string& answer) {
  EXPECT_LT(answer.size(), 2048u) << answer.substr(0, 400);
  EXPECT_EQ(answer.find(std::string(201, 'Q')), std::string::npos) << answer.substr(0, 400);
}

}  // namespace kestrova::desktop::test
