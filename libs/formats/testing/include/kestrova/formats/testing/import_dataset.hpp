#pragma once
// Small datasets made at test time: real JPEG images of chosen sizes, label and description
// files, and a source describing them.

#include <turbojpeg.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/project.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/formats/import_result.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::formats::testing {

// A baseline JPEG of that size, grey.
inline std::string jpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height, 128);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(handle, pixels.data(), width, 0, height, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 80, 0);
  std::string bytes;
  if (failed == 0) bytes.assign(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  if (bytes.empty()) throw std::runtime_error("jpeg encoding failed");
  return bytes;
}

struct Dataset {
  test_support::TempDir dir;
  const std::filesystem::path& root() const { return dir.path(); }

  // images/<rel> with its label file labels/<rel stem>.txt when `labels` is given.
  void image(std::string_view rel, int width, int height, const std::string* labels = nullptr) {
    test_support::write_bytes(root() / "images" / rel, jpeg(width, height));
    if (labels != nullptr) label(rel, *labels);
  }
  void image(std::string_view rel, int width, int height, const std::string& labels) {
    image(rel, width, height, &labels);
  }
  void label(std::string_view rel, std::string_view text) {
    std::filesystem::path path = root() / "labels" / rel;
    path.replace_extension(".txt");
    test_support::write_bytes(path, text);
  }
  void file(std::string_view rel, std::string_view text) { test_support::write_bytes(root() / rel, text); }

  static domain::ProjectSource source(std::string format,
                                                      std::optional<std::string> yaml = "data.yaml") {
    return {".", std::move(format), "images", "labels", std::nullopt, std::move(yaml)};
  }
};

// The images' paths in the order the import answers them.
inline std::vector<std::string> paths(const formats::ImportResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.images) out.push_back(i.relative_path);
  return out;
}

// Controls that record every progress call and cancel from a chosen call on.
struct Recorder {
  struct Call {
    std::uint64_t processed, total, annotations;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls;
  std::size_t cancelled_asks = 0;
  std::size_t cancel_from = SIZE_MAX;  // the call number (from 1) whose ask answers true first
  bool cancel_now = false;

  platform::work::Controls controls() {
    return {[this] {
              ++cancelled_asks;
              return cancel_now || calls.size() >= cancel_from;
            },
            [this](const platform::work::Progress& p) { calls.push_back({p.done, p.total, p.annotations}); }};
  }
};

}  // namespace kestrova::formats::testing
