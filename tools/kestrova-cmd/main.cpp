// kestrova-cmd: the application's state and command dispatcher without a window.
//
// Reads one JSON object per line from standard input (or the file named as the argument):
//   {"cmd": "app_get_health", "args": {...}}
//   {"cmd": "project_open_start", "args": {...}, "wait": {"event": "project-job",
//    "types": ["openCompleted", "failed", "cancelled"], "timeoutMs": 60000}}
// and prints one JSON line per answer, {"ok": value} or {"error": ...}, and one per event,
// {"event": name, "payload": value}. Commands run one after another; with "wait" the next line
// is read only after the job's final event (the answer must be the job id). Empty lines and
// lines starting with "#" are skipped. The per-user folders come from the same XDG variables as
// the window's. Each line is answered before the next is read, so the input ends once its last
// line was answered. Then the process ends as the window does (run/shutdown.hpp): within its
// bound the jobs still running are cancelled and waited for, the leases and presence records
// taken are let go of and the share calls still running are waited for; past the bound it ends
// without tearing the state down.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "convert.hpp"
#include "download_mode.hpp"
#include "import_mode.hpp"
#include "input_line.hpp"
#include "waiting_responder.hpp"
#include "kestrova/platform/user_dirs.hpp"
#include "run/page_calls.hpp"
#include "run/product.hpp"
#include "run/setup.hpp"
#include "run/shutdown.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace kd = kestrova::desktop;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

struct EventRecord {
  std::string name;
  Json payload;
};

class HeadlessApp final : public kd::run::AppHandle {
 public:
  HeadlessApp(Output& out, kestrova::platform::user_dirs::UserDirs dirs) : out_(out), dirs_(std::move(dirs)) {}

  void emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(EventRecord{std::string(event), payload});
      out_.line(dump(line));
    }
    arrived_.notify_all();
  }
  std::optional<std::filesystem::path> log_dir() const override { return dirs_.log_dir; }
  std::optional<std::filesystem::path> data_dir() const override { return dirs_.data_dir; }
  std::string version() const override { return std::string(kd::run::kVersion); }

  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Waits for an event of that name whose payload's jobId is `job_id` and whose type is one of
  // `types`, looking from event number `from` on.
  bool wait_for(std::size_t from, const std::string& name, const std::string& job_id,
                const std::vector<std::string>& types, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t seen = from;
    auto matches = [&](const EventRecord& e) {
      if (e.name != name || !e.payload.is_object()) return false;
      auto id = e.payload.find("jobId");
      if (id == e.payload.end() || *id != job_id) return false;
      auto type = e.payload.find("type");
      if (types.empty()) return true;
      if (type == e.payload.end() || !type->is_string()) return false;
      for (const auto& t : types)
        if (*type == t) return true;
      return false;
    };
    return arrived_.wait_for(lock, timeout, [&] {
      for (; seen < events_.size(); ++seen)
        if (matches(events_[seen])) return true;
      return false;
    });
  }

 private:
  Output& out_;
  kestrova::platform::user_dirs::UserDirs dirs_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<EventRecord> events_;
};

int run(std::istream& in) {
  Output out;
  const auto dirs = kestrova::platform::user_dirs::resolve_user_dirs(kd::run::kApplicationId);
  auto app = std::make_shared<HeadlessApp>(out, dirs);

  kd::run::SetupInputs inputs;
  inputs.dirs = dirs;
  inputs.log_options.console = stderr;  // standard output carries the answers
  auto setup = kd::run::setup_state(std::move(inputs));
  if (!setup) {
    std::fputs(fmt::format("kestrova-cmd: start-up failed: {}\n", setup.error()).c_str(), stderr);
    return 101;
  }
  kd::commands::Dispatcher dispatcher(kd::commands::build_command_table(), app);
  dispatcher.manage(setup->state);

  int status = 0;
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (kestrova::cmd::is_skipped(text)) continue;
    auto fail = [&](const std::string& why) {
      Json j = Json::object();
      j["error"] = fmt::format("input line {}: {}", number, why);
      out.line(dump(j));
      status = 1;
    };
    auto read = kestrova::cmd::read_line_wait(text);
    if (!read) {
      fail(read.error());
      continue;
    }
    const std::optional<kestrova::cmd::Wait> wait = std::move(*read);
    auto responder = std::make_shared<kestrova::cmd::WaitingResponder>();
    auto answer = responder->answer();
    auto call = kd::run::parse_page_message(text, responder);
    if (!call) {
      fail(call.error());
      continue;
    }
    const std::size_t events_before = app->event_count();
    kd::commands::dispatch_or_refuse(dispatcher, std::move(*call));
    std::string reply = answer.get();
    out.line(reply);
    if (!wait) continue;
    Json parsed = Json::parse(reply, nullptr, false);
    auto ok = parsed.is_object() ? parsed.find("ok") : parsed.end();
    if (ok == parsed.end() || !ok->is_string()) {
      fail("`wait` given, but the answer is not a job id");
      continue;
    }
    if (!app->wait_for(events_before, wait->event, ok->get<std::string>(), wait->types, wait->timeout)) {
      fail(fmt::format("timed out waiting for the final \"{}\" event of job {}", wait->event, ok->get<std::string>()));
      continue;
    }
  }
  if (!kd::run::shut_down(*setup->state)) {
    // A job still runs on what the state, the output and the static objects hold: nothing of
    // them may go under it. What was logged, the shutdown's warning last, is written first.
    (void)setup->log_guard.write_queued(kd::run::kLogWriteBound);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--convert") return kestrova::cmd::convert::run(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--import") return run_import_mode(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "--download") return run_download_mode(argc, argv);
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))) {
    std::fputs("usage: kestrova-cmd [commands.jsonl]\n", stderr);
    return argc > 2 ? 2 : 0;
  }
  if (argc == 2) {
    std::ifstream file(argv[1]);
    if (!file) {
      std::fputs(fmt::format("kestrova-cmd: cannot read {}\n", argv[1]).c_str(), stderr);
      return 2;
    }
    return run(file);
  }
  return run(std::cin);
}
