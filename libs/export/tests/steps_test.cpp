// The export job's steps: the output lands whole or not at all, and no staging folder outlives
// an export that failed or was cancelled.

#include <gtest/gtest.h>

#include <fstream>

#include "kestrova/export/steps.hpp"
#include "kestrova/export/testing/fixtures.hpp"
#include "kestrova/export/zip/parts.hpp"
#include "kestrova/formats/testing/import_dataset.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Fixture for whole runs of run_export. SetUp puts two approved JPEG images on disk, each with one
// box of class 0, and an empty out folder as the place to export to.
class Steps : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path out = dir / "out";
  export_::ExportSnapshot snapshot;
  // Phase names in the order the job reported them. run() adds to the list without clearing it, so
  // a test that runs twice clears it in between.
  std::vector<std::string> phases;

  void SetUp() override {
    fs::create_directories(out);
    snapshot.project_id = domain::ProjectId::generate();
    snapshot.dataset_root = dir / "dataset";
    snapshot.images_path = "images";
    snapshot.classes = {{0, "thing", "#FF0000"}};
    for (std::string_view name : {"train/a.jpg", "val/b.jpg"}) {
      auto r = export_testing::image(std::string(name), domain::WorkflowStatus::Approved, 32, 24);
      // The record's path is relative to images_path, so train/a.jpg lies at
      // dataset/images/train/a.jpg.
      fs::create_directories((snapshot.dataset_root / "images" / r.relative_path).parent_path());
      std::ofstream(snapshot.dataset_root / "images" / r.relative_path, std::ios::binary) << formats::testing::jpeg(32, 24);
      snapshot.annotations[r.id] = {export_testing::box(r.id, 0)};
      // The move comes last because the lines above still read the record's id and path.
      snapshot.records.push_back(std::move(r));
    }
  }
  std::expected<export_::ExportManifest, domain::ErrorEnvelope> run(export_::ExportDestination destination,
                                                                  platform::work::Controls controls = {}) {
    export_::ExportConfig config;
    config.format = "yolo_detection";
    config.destination = std::move(destination);
    // The reporter fills phases while the job is still running, which lets a cancel check look at
    // the phase just reached.
    const export_::ExportJobReporter reporter([&](std::string_view p) { phases.emplace_back(p); });
    return export_::run_export(config, snapshot, "1.0", controls, reporter);
  }
  export_::FolderDestination folder(std::string name) { return {out.string(), std::move(name)}; }
  // Staging folders have names that start with a dot, so an empty list means that none was left in
  // out.
  std::vector<std::string> hidden_in_out() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename().string().starts_with(".")) found.push_back(e.path().filename().string());
    return found;
  }
};

TEST_F(Steps, AFolderExportLandsWholeAndSweepsWhatAnEarlierOneLeft) {
  // The sweep takes a folder for ours by both its name, with a real ULID at the end, and the
  // marker file inside. Nobody holds the marker's lock here, so this folder may go.
  const fs::path stale = out / (".old.staging-" + platform::Ulid::generate().to_string());
  fs::create_directories(stale);
  std::ofstream(stale / ".kestrova-staging");
  auto manifest = run(folder("ds"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "writing", "manifest", "finalizing"}));
  EXPECT_TRUE(fs::is_regular_file(out / "ds/export-manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(out / "ds/data.yaml"));
  // The marker belongs to staging and must not show up in the delivered folder.
  EXPECT_FALSE(fs::exists(out / "ds/.kestrova-staging"));
  EXPECT_EQ(manifest->archives, std::nullopt);
  EXPECT_EQ(hidden_in_out(), std::vector<std::string>{});
}

TEST_F(Steps, AnArchiveExportListsItsPartsAndLeavesNoFolder) {
  const fs::path archive = out / "ds.zip";
  auto manifest = run(export_::ZipDestination{archive.string(), std::nullopt});
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(phases.back(), "archiving");
  // No part size was given, so there is one archive, under exactly the path that was asked for.
  EXPECT_EQ(manifest->archives, std::vector<std::string>{archive.string()});
  EXPECT_TRUE(export_zip::is_earlier_export_archive(archive));
  EXPECT_EQ(hidden_in_out(), std::vector<std::string>{});
}

TEST_F(Steps, RefusedOrCancelledExportsLeaveNothingBehind) {
  fs::create_directories(out / "taken");
  struct Case {
    const char* what;
    export_::ExportDestination destination;
    platform::work::Controls controls;
    std::string code;
  };
  // A cancel that comes once the writer has finished, or once packing has begun.
  auto cancel_in = [this](std::string_view phase) {
    // True while the last reported phase is the given one. The check for an empty list is needed
    // because back() on an empty vector is undefined, and the list is empty when a case begins.
    return platform::work::Controls{[this, phase] { return !phases.empty() && phases.back() == phase; }, {}};
  };
  const std::vector<Case> cases = {
      {"output exists", folder("taken"), {}, "export.output_exists"},
      {"invalid name", folder(".."), {}, "export.invalid_name"},
      {"cancelled after writing", folder("late"), cancel_in("manifest"), "export.cancelled"},
      {"cancelled while packing", export_::ZipDestination{(out / "c.zip").string(), std::nullopt},
       cancel_in("archiving"), "export.cancelled"},
  };
  for (const Case& c : cases) {
    // A phase left from the case before could otherwise set off this case's cancel before its own
    // run has reported anything.
    phases.clear();
    auto result = run(c.destination, c.controls);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code, c.code) << c.what << ": " << result.error().message;
    EXPECT_EQ(hidden_in_out(), std::vector<std::string>{}) << c.what;
  }
  // The same refusal a second time also shows that the folder already there outlived the first
  // one.
  EXPECT_EQ(run(folder("taken")).error().message, "output directory already exists: " + (out / "taken").string());
  EXPECT_FALSE(fs::exists(out / "late"));
  EXPECT_FALSE(fs::exists(out / "c.zip"));
  // The archive is written under this partial name first, so a cancel during packing has to remove
  // that file as well.
  EXPECT_FALSE(fs::exists(export_zip::partial_path(out / "c.zip")));
}

}  // namespace
}  // namespace kestrova
