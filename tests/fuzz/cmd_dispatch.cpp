// The dispatcher's argument reading through the real command table: every line of the input is
// a page message ({"cmd", "args"}) answered in turn against a fresh state in a fresh folder.
// Every answer must be one the page can read: {"ok": …} or {"error": …}.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/settings.hpp"
#include "run/page_calls.hpp"
#include "run/product.hpp"
#include "scheduler/work_scheduler.hpp"
#include "support/scratch.hpp"
#include "waiting_responder.hpp"

namespace {

namespace kd = kestrova::desktop;
namespace fs = std::filesystem;
using kestrova::fuzz::fail;

constexpr int kMaxCalls = 8;

class FuzzApp final : public kd::run::AppHandle {
 public:
  explicit FuzzApp(fs::path root) : root_(std::move(root)) {}
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  std::optional<fs::path> log_dir() const override { return root_ / "logs"; }
  std::optional<fs::path> data_dir() const override { return root_ / "data"; }
  std::string version() const override { return std::string(kd::run::kVersion); }

 private:
  fs::path root_;
};

// Made once the fork server has started this process: its workers are threads.
kd::scheduler::WorkScheduler& scheduler() {
  static kd::scheduler::WorkScheduler s = [] {
    auto made = kd::scheduler::WorkScheduler::create();
    if (!made) fail("cannot start the work scheduler", made.error());
    return std::move(*made);
  }();
  return s;
}

// The state as start-up makes it over an empty folder: a new identity and the default settings.
std::shared_ptr<kd::state::AppState> fresh_state(const fs::path& app_data) {
  namespace ps = kestrova::project_store;
  auto cache = std::make_shared<kd::assets::AssetCache>(
      app_data / std::string(kd::assets::kAssetCacheDirName),
      kd::assets::AssetCache::cap_bytes_for_mb(ps::settings::AppSettings{}.thumbnail_cache_mb));
  return std::make_shared<kd::state::AppState>(ps::identity::UserIdentity::make_new(), app_data,
                                               std::make_shared<kd::assets::AssetRegistry>(), std::move(cache),
                                               scheduler(), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = kestrova::fuzz::fresh_folder();
  auto app = std::make_shared<FuzzApp>(root);
  kd::commands::Dispatcher dispatcher(kd::commands::build_command_table(), app);
  dispatcher.manage(fresh_state(*app->data_dir()));

  std::istringstream in{std::string(kestrova::fuzz::as_text(data, size))};
  std::string line;
  for (int calls = 0; calls < kMaxCalls && std::getline(in, line);) {
    auto answer = std::make_shared<kestrova::cmd::WaitingResponder>();
    auto reply = answer->answer();
    auto call = kd::run::parse_page_message(line, answer);
    if (!call) continue;
    ++calls;
    kd::commands::dispatch_or_refuse(dispatcher, std::move(*call));
    const std::string wire = reply.get();
    const auto parsed = nlohmann::ordered_json::parse(wire, nullptr, false);
    if (!parsed.is_object() || parsed.size() != 1 || (!parsed.contains("ok") && !parsed.contains("error")))
      fail("an answer the page cannot read", wire);
  }
  return 0;
}
