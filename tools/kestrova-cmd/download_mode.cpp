/*
 * Runs one model download from the command line and reports it as JSON lines on standard output.
 * The model description is parsed into strings owned here, and the downloader is given a model
 * that only views them, so they must stay in place until it returns. The progress callback and the
 * HTTP client share one atomic flag, through which a byte limit stops the run.
 */
#include "download_mode.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "commands/segmenter/jobs.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/http_fetcher.hpp"

namespace {

namespace seg = kestrova::segmenter;

// Flushed after each line, so a program reading through a pipe sees progress as it happens.
void print_line(const nlohmann::ordered_json& value) {
  const std::string text = value.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int download_usage() {
  std::fputs("usage: kestrova-cmd --download MODEL-JSON MODELS-FOLDER [--cancel-after-bytes N]\n", stderr);
  return 2;
}

// The strings the model's views point into.
struct OwnedSpec {
  std::string id;
  // Three per file, in the order url, name, sha256; the entries of files view into them.
  std::vector<std::string> texts;
  std::vector<seg::registry::ModelFile> files;
  seg::registry::ModelSpec model;
};

std::optional<OwnedSpec> read_spec(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value, which fails the object test below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || !j.contains("files") || !j["files"].is_array())
    return std::nullopt;
  OwnedSpec out;
  out.id = j["id"].get<std::string>();
  // Growing the vector would move its strings, and views of short ones would dangle. Two files
  // need six strings. Moving the whole vector later leaves its elements where they are.
  out.texts.reserve(j["files"].size() * 3);
  for (const auto& f : j["files"]) {
    if (!f.is_object()) return std::nullopt;
    for (const char* key : {"url", "name", "sha256"})
      if (!f.contains(key) || !f[key].is_string()) return std::nullopt;
    // Refuses negative and fractional sizes, such as -1 or 1.5.
    if (!f.contains("size") || !f["size"].is_number_unsigned()) return std::nullopt;
    out.texts.push_back(f["url"].get<std::string>());
    const std::string_view url = out.texts.back();
    out.texts.push_back(f["name"].get<std::string>());
    const std::string_view name = out.texts.back();
    out.texts.push_back(f["sha256"].get<std::string>());
    const std::string_view sha = out.texts.back();
    out.files.push_back({url, name, sha, f["size"].get<std::uint64_t>()});
  }
  return out;
}

}  // namespace

int run_download_mode(int argc, char** argv) {
  if (argc != 4 && argc != 6) return download_usage();
  std::optional<std::uint64_t> cancel_after;
  if (argc == 6) {
    if (std::string_view(argv[4]) != "--cancel-after-bytes") return download_usage();
    std::uint64_t n = 0;
    const std::string_view text = argv[5];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number must use up the whole argument: "12x" is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return download_usage();
    cancel_after = n;
  }
  auto owned = read_spec(argv[2]);
  if (!owned) return download_usage();
  // The texts were reserved up front and the id is viewed only now, after the move.
  owned->model.id = owned->id;
  owned->model.files = owned->files;
  std::atomic<bool> cancel{false};
  seg::download::HttpOptions options;
  options.cancel = &cancel;
  seg::download::HttpFetcher fetcher(std::move(options));
  auto result = seg::download::download_model(
      fetcher, argv[3], owned->model,
      [&](std::uint64_t done, std::uint64_t total) {
        nlohmann::ordered_json line;
        line["progress"] = {{"doneBytes", done}, {"totalBytes", total}};
        print_line(line);
        // Tested after the report is printed, so the report that reaches the limit still appears.
        // A limit of 0 cancels at the first report.
        if (cancel_after && done >= *cancel_after) cancel.store(true);
      },
      cancel);
  nlohmann::ordered_json last;
  if (result) {
    last["ok"] = nullptr;
  } else {
    last["error"] = kestrova::desktop::commands::error_object(kestrova::desktop::commands::segmenter::to_error_envelope(std::move(result.error())));
  }
  print_line(last);
  // A failed download ends with 0 too; callers must look at the last line.
  return 0;
}
