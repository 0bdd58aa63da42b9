#pragma once
// A source folder of small files standing in for images, and records and annotations over them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/formats/yolo/export.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::formats::yolo::testing {

namespace fs = std::filesystem;

class ExportFixture : public ::testing::Test {
 protected:
  // A record over a source file holding `bytes`.
  domain::ImageRecord image(const std::string& rel, std::uint32_t w = 100, std::uint32_t h = 200,
                            domain::DatasetSplit split = domain::DatasetSplit::Unassigned) {
    test_support::write_bytes(src / rel, "bytes of " + rel);
    domain::ImageRecord r;
    r.id = domain::ImageId::generate();
    r.relative_path = rel;
    r.width = w;
    r.height = h;
    r.split = split;
    return r;
  }
  domain::Annotation annotation(const domain::ImageRecord& on, domain::Geometry g, domain::ClassId cls = 0) {
    domain::Annotation a;
    a.id = domain::AnnotationId::generate();
    a.image_id = on.id;
    a.class_id = cls;
    a.geometry = std::move(g);
    annotations[on.id].push_back(a);
    return a;
  }
  std::string read(const std::string& rel) const { return test_support::read_bytes(out / rel); }
  bool exists(const std::string& rel) const { return fs::exists(out / rel); }

  // Counts the calls of both callables; cancels from call `cancel_from` (counted from 0) on.
  ExportCtx ctx(std::size_t cancel_from = SIZE_MAX) {
    return ExportCtx{{[this, cancel_from] { return cancel_calls++ >= cancel_from; },
                      [this](const platform::work::Progress& p) { progress.emplace_back(p.done, p.total); }}};
  }

  test_support::TempDir dir;
  fs::path src = dir / "src";
  fs::path out = dir / "out";
  export_::AnnotationsByImage annotations;
  export_::ExportPaths paths;
  std::vector<domain::ClassDef> classes{{0, "person", "#4F8A8B"}};
  std::size_t cancel_calls = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

}  // namespace kestrova::formats::yolo::testing
