// The storage summary's model rows and a model's removal, over installed stand-in models: one
// confirm row per installed model, the loaded one saying so, every row held by a running job, and
// the loaded model unloaded, its embeddings cleared and its files removed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "commands/segmenter/activation.hpp"
#include "commands/storage/cleanup.hpp"
#include "commands/storage/summary.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/registry.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "project/app_state.hpp"
#include "support/fake_app.hpp"
#include "support/storage_fixture.hpp"

namespace kestrova::desktop::commands::storage {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

constexpr std::string_view kLoadedDetail = "Currently loaded. Smart Select stops working until you download it again.";
constexpr std::string_view kIdleDetail = "Downloaded again from Settings → AI assist if you need it.";

class StorageModels : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "app");
    fs::copy(kestrova::test_support::standin_models_dir(), dir.path() / "app/models", fs::copy_options::recursive);
    state = testing::make_state(dir.path() / "app");
  }

  std::map<std::string, StorageItem> model_rows() {
    std::map<std::string, StorageItem> rows;
    for (const StorageItem& item : measure_storage(app, *state).items)
      if (item.category == "model") rows.emplace(item.id, item);
    return rows;
  }

  fs::path models() const { return dir.path() / "app/models"; }

  // The stand-ins are smaller than the catalogue's files, which is what makes a model count as
  // installed; once a model is loaded (or when it never will be) its files are padded to size.
  void pad_to_catalogue_sizes() {
    for (const auto& model : kestrova::segmenter::registry::models()) {
      const fs::path folder = models() / std::string(model.id);
      if (!fs::exists(folder)) continue;
      for (const auto& file : model.files)
        if (fs::exists(folder / std::string(file.name))) fs::resize_file(folder / std::string(file.name), file.size);
    }
  }

  testing::ScratchDir dir;
  std::shared_ptr<state::AppState> state;
  test::FakeApp app;
};

TEST_F(StorageModels, EachInstalledModelIsAConfirmRowAndTheLoadedOneSaysSo) {
  const auto& registry = kestrova::segmenter::registry::models();
  // One model's files incomplete: it is not installed, so it has no row.
  const auto& missing = registry[2];
  fs::remove_all(models() / std::string(missing.id));
  ASSERT_TRUE(commands::segmenter::activate(*state, "sam2.1-hiera-small").has_value());
  pad_to_catalogue_sizes();

  std::vector<std::string> order;
  for (const StorageItem& item : measure_storage(app, *state).items)
    if (item.category == "model") order.push_back(item.id);
  std::vector<std::string> expected;
  for (const auto& model : registry)
    if (model.id != missing.id) expected.push_back(fmt::format("model:{}", model.id));
  EXPECT_EQ(order, expected);

  const auto rows = model_rows();
  for (const auto& model : registry) {
    const auto row = rows.find(fmt::format("model:{}", model.id));
    if (model.id == missing.id) {
      EXPECT_EQ(row, rows.end());
      continue;
    }
    ASSERT_NE(row, rows.end()) << model.id;
    const StorageItem& item = row->second;
    EXPECT_EQ(item.label, fmt::format("Smart Select model: {}", model.display_name));
    EXPECT_EQ(item.risk, StorageRisk::Confirm);
    EXPECT_TRUE(item.reclaimable);
    EXPECT_FALSE(item.blocked_reason.has_value());
    EXPECT_EQ(item.bytes, kestrova::segmenter::download::installed_bytes(models(), model));
    EXPECT_GT(item.bytes, 0u);
    EXPECT_EQ(item.detail, std::string(model.id == "sam2.1-hiera-small" ? kLoadedDetail : kIdleDetail)) << model.id;
  }

  // Any registered job of the assistant, a preparation as much as a download, holds every row.
  const auto job = state->segmenter_jobs.register_job();
  const auto report = measure_storage(app, *state);
  std::size_t held = 0;
  for (const StorageItem& item : report.items) {
    if (item.category != "model") continue;
    ++held;
    EXPECT_FALSE(item.reclaimable) << item.id;
    EXPECT_EQ(item.blocked_reason, std::string(kModelBusyReason)) << item.id;
  }
  EXPECT_EQ(held, expected.size());
  EXPECT_EQ(report.reclaimable_safe_bytes, 0u);
  state->segmenter_jobs.remove(job.job_id);
  EXPECT_TRUE(model_rows().begin()->second.reclaimable);
}

TEST_F(StorageModels, RemovingTheLoadedModelUnloadsItClearsItsEmbeddingsAndFreesItsSize) {
  const std::string id = "sam2.1-hiera-small";
  const auto* model = kestrova::segmenter::registry::find(id);
  ASSERT_NE(model, nullptr);
  ASSERT_TRUE(commands::segmenter::activate(*state, id).has_value());
  ASSERT_NE(state->segmenter->active_engine(), nullptr);
  pad_to_catalogue_sizes();
  write_text(dir.path() / "app/embeddings" / id / "image-a.bin", std::string(300, 'e'));
  write_text(dir.path() / "app/embeddings/efficientsam-s/image-a.bin", std::string(200, 'e'));
  const std::uint64_t before = kestrova::segmenter::download::installed_bytes(models(), *model);
  ASSERT_EQ(model_rows().at("model:" + id).bytes, before);

  const auto done = clean_item(app, *state, "model:" + id);
  EXPECT_EQ(done.status, CleanupItemStatus::Cleaned);
  EXPECT_EQ(done.freed_bytes, before);
  EXPECT_FALSE(done.reason.has_value());
  EXPECT_EQ(state->segmenter->active_engine(), nullptr);
  EXPECT_FALSE(fs::exists(models() / id));
  EXPECT_FALSE(fs::exists(dir.path() / "app/embeddings" / id));
  EXPECT_TRUE(fs::exists(dir.path() / "app/embeddings/efficientsam-s/image-a.bin"));
  EXPECT_TRUE(fs::exists(models() / "efficientsam-s"));
  EXPECT_EQ(model_rows().count("model:" + id), 0u);

  // Gone now: a second request touches nothing.
  EXPECT_EQ(clean_item(app, *state, "model:" + id).reason, std::string(kModelNotInstalledReason));
  // An id the registry does not know is refused before the job registry is even looked at.
  const auto job = state->segmenter_jobs.register_job();
  EXPECT_EQ(clean_item(app, *state, "model:nope").reason, std::string(kModelGoneReason));
  state->segmenter_jobs.remove(job.job_id);
}

}  // namespace
}  // namespace kestrova::desktop::commands::storage
