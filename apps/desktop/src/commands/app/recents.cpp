/*
 * Keeps the recent-projects list and finds out which of its dataset roots can be reached. Listing
 * answers at once with every entry marked as checking; a separate probe call then supplies the
 * real statuses. The list changes read the stored entries, edit them in memory and write them back
 * only if something differed. Probing first settles roots that have a finished local copy, then
 * spreads the others over a few threads and joins them before building the answer. The command
 * handlers turn arguments into calls to these functions and their error texts into envelopes.
 */
#include "commands/app/recents.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "commands/app/register.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/settings.hpp"

namespace kestrova::desktop::commands::recents {
namespace fs = std::filesystem;
namespace store = project_store::recents;

std::string_view to_text(RecentStatus status) {
  switch (status) {
    case RecentStatus::Available: return "available";
    case RecentStatus::Missing: return "missing";
    case RecentStatus::Unreachable: return "unreachable";
    case RecentStatus::AvailableOffline: return "availableOffline";
    case RecentStatus::Checking: return "checking";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new status is not handled above.
  return "checking";
}

Json RecentProjectEntry::to_json() const {
  // The status sits beside the project's own fields in one flat object, not in a nested one.
  Json j = platform::json::to_value(project);
  j["status"] = std::string(to_text(status));
  return j;
}

Json RecentProbeResult::to_json() const {
  Json j = Json::object();
  j["datasetRoot"] = dataset_root;
  j["status"] = std::string(to_text(status));
  return j;
}

std::vector<RecentProjectEntry> list(const fs::path& app_data_dir) {
  std::vector<RecentProjectEntry> out;
  // No dataset root is touched here, so a slow share cannot delay the list.
  for (auto& p : store::read_recents(app_data_dir)) out.push_back({std::move(p), RecentStatus::Checking});
  return out;
}

std::expected<bool, std::string> remove(const fs::path& app_data_dir, std::string_view dataset_root) {
  auto entries = store::read_recents(app_data_dir);
  // Compares the root as exact text, so another spelling of the same folder does not match. All
  // entries with equal text go.
  const auto removed = std::erase_if(entries, [&](const store::RecentProject& p) { return p.dataset_root == dataset_root; });
  if (removed == 0) return false;
  if (auto w = store::write_recents(app_data_dir, entries); !w) return std::unexpected(w.error().to_string());
  return true;
}

std::expected<bool, std::string> set_pinned(const fs::path& app_data_dir, std::string_view dataset_root, bool pinned) {
  auto entries = store::read_recents(app_data_dir);
  bool changed = false;
  for (auto& p : entries) {
    // An entry that already has the wanted state does not count as a change, so pinning a pinned
    // project writes nothing and answers false.
    if (p.dataset_root == dataset_root && p.pinned != pinned) {
      p.pinned = pinned;
      changed = true;
    }
  }
  if (!changed) return false;
  if (auto w = store::write_recents(app_data_dir, entries); !w) return std::unexpected(w.error().to_string());
  return true;
}

// ---- reachability ------------------------------------------------------------------------------

std::expected<std::vector<RecentProbeResult>, std::string> probe_all(const std::vector<std::string>& roots,
                                                                     const std::set<std::string>& offline_roots,
                                                                     std::chrono::nanoseconds deadline,
                                                                     const ProbeOptions& options) {
  const auto& same_root = options.same_root ? options.same_root : project_store::mirror::same_root_within;
  namespace reach = project_store::reachability;
  reach::Flights& flights = options.flights != nullptr ? *options.flights : reach::Flights::process();
  // Through the same flights as the probe itself, so a custom test joins a hung root too.
  auto ask = [&](const std::string& root) {
    if (!options.prober) return reach::probe(root, deadline, flights);
    // The key holds the root's text, so calls for the same root share one flight. The lambda
    // copies the prober and root because it may outlive this call. An empty result becomes
    // Unreachable.
    return flights
        .run<reach::Reachability>("probe:" + root, reach::Measure::whole, deadline,
                                  [prober = options.prober, root] { return prober(root); })
        .value_or(reach::Reachability::Unreachable);
  };

  // Keyed by the root's text, so a root listed twice ends up with one status for both places.
  std::map<std::string, RecentStatus, std::less<>> statuses;
  std::vector<std::string> to_probe;
  for (const std::string& root : roots) {
    bool offline = offline_roots.contains(root);
    // Runs only when the exact lookup failed, and stops at the first offline root that names the
    // same folder.
    for (auto it = offline_roots.begin(); !offline && it != offline_roots.end(); ++it) offline = same_root(*it, root);
    // An offline root is never probed, so its share costs no waiting even when it is down.
    if (offline) statuses.insert_or_assign(root, RecentStatus::AvailableOffline);
    else to_probe.push_back(root);
  }

  const std::size_t n = to_probe.size();
  std::vector<RecentStatus> found(n, RecentStatus::Checking);
  if (n > 0) {
    // Rounds up so that at most kMaxProbeWorkers threads are needed. With 20 roots the chunk is
    // (20 + 7) / 8 = 3, and the next line gives (20 + 2) / 3 = 7 workers; the last one takes only
    // roots 18 and 19.
    const std::size_t chunk = std::max<std::size_t>((n + kMaxProbeWorkers - 1) / kMaxProbeWorkers, 1);
    const std::size_t workers = (n + chunk - 1) / chunk;
    if (options.on_workers) options.on_workers(workers);
    // One slot per worker, and each worker writes only its own range of found, so neither vector
    // needs a lock.
    std::vector<std::exception_ptr> failures(workers);
    try {
      // Leaving the try block destroys these threads, which joins them. That is what makes found
      // and failures complete before they are read below, and both are declared outside so they
      // outlive the workers.
      std::vector<std::jthread> scope;
      scope.reserve(workers);
      for (std::size_t w = 0; w < workers; ++w) {
        // w is captured by value because the loop goes on changing it while the threads run.
        scope.emplace_back([&, w] {
          try {
            // Roots in one chunk are asked in turn, each with the full deadline, so a chunk of
            // three silent roots can take about three deadlines.
            for (std::size_t i = w * chunk; i < std::min(n, (w + 1) * chunk); ++i) {
              switch (ask(to_probe[i])) {
                case reach::Reachability::Available: found[i] = RecentStatus::Available; break;
                case reach::Reachability::Missing: found[i] = RecentStatus::Missing; break;
                case reach::Reachability::Unreachable: found[i] = RecentStatus::Unreachable; break;
              }
            }
          } catch (...) {
            // An exception leaving a thread's function would end the process, so it is stored and
            // reported after the join.
            failures[w] = std::current_exception();
          }
        });
      }
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));  // the workers started so far were joined
    }
    // The failure of the lowest-numbered worker is reported, whichever came first in time. One
    // failure discards all results, including those of the workers that succeeded.
    for (const auto& failure : failures) {
      if (!failure) continue;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      } catch (...) {
        return std::unexpected(std::string("a probe worker failed"));
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) statuses.insert_or_assign(to_probe[i], found[i]);

  std::vector<RecentProbeResult> out;
  out.reserve(roots.size());
  // Walks the input rather than the map, which is sorted by text, so the answer keeps the caller's
  // order and its duplicates.
  for (const std::string& root : roots) {
    auto it = statuses.find(root);
    out.push_back({root, it == statuses.end() ? RecentStatus::Checking : it->second});
  }
  return out;
}

std::set<std::string> offline_roots_of(const fs::path& app_data_dir) {
  namespace mirror = project_store::mirror;
  std::set<std::string> out;
  // A copy still being pulled does not count, so its root is probed like any other.
  for (const mirror::MirrorLink& link : mirror::list_mirrors(app_data_dir))
    if (link.pull_state == mirror::PullState::Complete) out.insert(link.remote_root);
  return out;
}

// ---- commands ----------------------------------------------------------------------------------

namespace {

domain::ErrorEnvelope write_failed(std::string text) {
  return domain::ErrorEnvelope::make(std::string(kWriteFailedCode), std::move(text));
}

Outcome recents_list(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  Json out = Json::array();
  for (const auto& entry : list((*state)->app_data_dir)) out.push_back(entry.to_json());
  return out;
}

Outcome recents_remove(Invocation& in) {
  auto root = in.args().required<std::string>("datasetRoot");
  if (!root) return root.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  // Only an error matters here; the answer is null whether or not an entry was removed, so
  // forgetting an unknown root succeeds.
  if (auto done = remove((*state)->app_data_dir, *root); !done) return write_failed(std::move(done.error()));
  return Json(nullptr);
}

Outcome recents_set_pinned(Invocation& in) {
  auto root = in.args().required<std::string>("datasetRoot");
  if (!root) return root.error();
  auto pinned = in.args().required<bool>("pinned");
  // Both arguments are checked before the state is asked for, so a malformed call reports its
  // argument error first.
  if (!pinned) return pinned.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  if (auto done = set_pinned((*state)->app_data_dir, *root, *pinned); !done)
    return write_failed(std::move(done.error()));
  return Json(nullptr);
}

Outcome recents_clear(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  if (auto done = store::clear_recents((*state)->app_data_dir); !done) return write_failed(done.error().to_string());
  return Json(nullptr);
}


Outcome recents_probe(Invocation& in) {
  auto roots = in.args().required<std::vector<std::string>>("datasetRoots");
  if (!roots) return roots.error();
  auto state = in.state();
  if (!state) return state.error();
  const fs::path& app_data = (*state)->app_data_dir;
  // Read on each call, so a changed probe timeout applies from the next probe without a restart.
  const auto settings = project_store::settings::read_or_default<project_store::settings::AppSettings>(
      app_data / std::string(project_store::settings::kAppSettingsFileName));
  const auto deadline = std::chrono::milliseconds(settings.network_probe_timeout_ms);
  // The millisecond deadline converts to nanoseconds without loss. Passing no options selects the
  // standard probe and the process-wide flights.
  auto results = probe_all(*roots, offline_roots_of(app_data), deadline);
  if (!results) return domain::ErrorEnvelope::make(std::string(kProbeFailedCode), std::move(results.error()));
  Json out = Json::array();
  for (const auto& r : *results) out.push_back(r.to_json());
  return out;
}

}  // namespace
}  // namespace kestrova::desktop::commands::recents

namespace kestrova::desktop::commands {

namespace app {

void register_recents_commands(CommandTable& table) {
  using namespace recents;
  table.add(CommandEntry{kList, Kind::Sync, SpanFields::none(), &recents_list});
  // Probing can wait on network shares, so it is the one Async entry; the others work on the
  // app-data folder.
  table.add(CommandEntry{kProbe, Kind::Async, SpanFields::none(), &recents_probe});
  table.add(CommandEntry{kRemove, Kind::Sync, SpanFields::with({{"datasetRoot", "dataset_root"}}), &recents_remove});
  table.add(CommandEntry{kClear, Kind::Sync, SpanFields::plain(), &recents_clear});
  table.add(CommandEntry{kSetPinned, Kind::Sync,
                        SpanFields::with({{"datasetRoot", "dataset_root"}, {"pinned", "pinned"}}), &recents_set_pinned});
}

}  // namespace app

}  // namespace kestrova::desktop::commands
