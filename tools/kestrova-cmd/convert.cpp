/*
 * Runs one dataset through a reader and a writer picked by format name from a shared table, then
 * reports the outcome as one line on stdout. Registrations fill the table during static
 * initialisation, before run() looks up a name. run() settles the arguments first, then both
 * formats, then the output folder, and reads the dataset last, so a mistyped format costs no
 * import. Bad arguments end in usage() on stderr with status 2; failures after that go through
 * fail(), as JSON on stdout with status 1.
 */
#include "convert.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <system_error>

#include "kestrova/formats/export_outcome.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::cmd::convert {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

constexpr std::string_view kUsage =
    "usage: kestrova-cmd --convert FOLDER SOURCE --to FORMAT --out DIR [--pose-box-min W,H] [--cancel-after N]\n";

// Held in a function so that the map exists as soon as the first Registration needs it, since the
// order in which files initialise their statics is unspecified. `std::less<>` lets a string_view
// be looked up without building a string.
std::map<std::string, Format, std::less<>>& table() {
  static std::map<std::string, Format, std::less<>> formats;
  return formats;
}

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(std::string_view message) {
  std::string line = R"({"error":{"message":)";
  json::append_quoted(line, message);
  line += "}}";
  print(line);
  return 1;
}

int usage(std::string_view problem) {
  std::fputs(fmt::format("kestrova-cmd --convert: {}\n{}", problem, kUsage).c_str(), stderr);
  return 2;
}

std::expected<Source, std::string> parse_source(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected("SOURCE is not JSON: " + value.error().text());
  if (!value->is_object()) return std::unexpected(std::string("SOURCE must be a JSON object"));
  auto text_of = [&](const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
    auto it = value->find(key);
    // A null counts as missing: {"labelsPath":null} leaves the field empty, while {"labelsPath":5}
    // is an error.
    if (it == value->end() || it->is_null()) {
      if (required) return std::unexpected(fmt::format("SOURCE has no \"{}\"", key));
      return std::nullopt;
    }
    if (!it->is_string()) return std::unexpected(fmt::format("SOURCE \"{}\" must be a string", key));
    return it->get<std::string>();
  };
  Source s;
  // The two arrays share one index, so a new optional key needs its entry at the same place in
  // both and a higher bound in the loop below.
  std::optional<std::string>* optional_fields[] = {&s.labels_path, &s.coco_path, &s.yaml_path};
  const char* optional_keys[] = {"labelsPath", "cocoPath", "yamlPath"};
  auto format = text_of("format", true);
  if (!format) return std::unexpected(format.error());
  auto images = text_of("imagesPath", true);
  if (!images) return std::unexpected(images.error());
  s.format = **format;
  s.images_path = **images;
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = text_of(optional_keys[i], false);
    if (!v) return std::unexpected(v.error());
    *optional_fields[i] = *v;
  }
  return s;
}

std::optional<double> number(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number has to take up the whole text: "12px" stops at "p" and is refused, as is an empty
  // text.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string ok_line(const Dataset& d, const formats::ExportOutcome& outcome) {
  std::string line = R"({"ok":{"images":)";
  line += json::to_compact(d.images);
  line += R"(,"annotations":)";
  line += json::to_compact(d.annotations);
  line += R"(,"classes":)";
  line += json::to_compact(d.classes);
  line += R"(,"diagnostics":)";
  line += json::to_compact(d.diagnostics);
  line += R"(,"export":{"warnings":)";
  line += json::to_compact(outcome.diagnostics);
  // In a fmt string "}}" prints one brace, so the six after the last placeholder print three,
  // closing "export", "ok" and the line's object.
  line += fmt::format(R"(,"imagesWritten":{},"annotationsWritten":{},"cancelled":{}}}}}}})", outcome.images_written,
                      outcome.annotations_written, outcome.cancelled);
  return line;
}

}  // namespace

Registration::Registration(std::vector<Format> formats) {
  for (Format& f : formats) {
    // A reader and a writer registered separately under one name end up in one entry. When the
    // name is taken, just the non-empty halves of `f` replace what is there, so a write-only
    // registration keeps the reader already given.
    auto [it, inserted] = table().try_emplace(std::string(f.name), f);
    if (!inserted) {
      if (f.read) it->second.read = std::move(f.read);
      if (f.write) it->second.write = std::move(f.write);
    }
  }
}

const Format* find_format(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : &it->second;
}

int run(int argc, char** argv) {
  // Needs argc of at least 2, as argv[1] is the mode itself.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (args.size() < 2) return usage("FOLDER and SOURCE are required");
  const fs::path folder(args[0]);
  auto source = parse_source(args[1]);
  if (!source) return usage(source.error());
  std::optional<std::string_view> to;
  Options options;
  std::optional<std::uint64_t> cancel_after;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", args[i]));
    const std::string_view value = args[i + 1];
    if (args[i] == "--to") {
      to = value;
    } else if (args[i] == "--out") {
      options.out_dir = fs::path(value);
    } else if (args[i] == "--pose-box-min") {
      const auto comma = value.find(',');
      auto w = number(value.substr(0, comma));
      // Without the check for npos, "8" would pass as 8,8, because npos + 1 wraps to 0 and the
      // second substr gives the whole text again.
      auto h = comma == std::string_view::npos ? std::nullopt : number(value.substr(comma + 1));
      if (!w || !h) return usage("--pose-box-min takes W,H");
      options.pose_box_min = domain::pose_export::PoseBoxSettings{*w, *h};
    } else if (args[i] == "--cancel-after") {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size()) return usage("--cancel-after takes a count");
      cancel_after = n;
    } else {
      return usage(fmt::format("unknown option {}", args[i]));
    }
  }
  if (!to || options.out_dir.empty()) return usage("--to and --out are required");

  const Format* reader = find_format(source->format);
  if (!reader || !reader->read) return fail(fmt::format("no reader for the format {}", source->format));
  const Format* writer = find_format(*to);
  if (!writer || !writer->write) return fail(fmt::format("no writer for the format {}", *to));
  std::error_code ec;
  // A missing folder or an empty one is accepted; a plain file at that path is refused too.
  if (fs::exists(options.out_dir, ec) && !(fs::is_directory(options.out_dir, ec) && fs::is_empty(options.out_dir, ec)))
    return fail(fmt::format("the output folder {} exists and is not empty", options.out_dir.string()));

  auto dataset = reader->read(folder, *source);
  if (!dataset) return fail(dataset.error());
  std::uint64_t calls = 0;
  // The count starts at 0 and is compared before it goes up: with N = 2 the first two polls answer
  // false and the third, like those after it, true. N = 0 cancels at the first poll.
  formats::ExportCtx ctx{{[&] { return cancel_after && calls++ >= *cancel_after; }, {}}};
  auto outcome = writer->write(*dataset, options, ctx);
  if (!outcome) return fail(outcome.error());
  print(ok_line(*dataset, *outcome));
  return 0;
}

}  // namespace kestrova::cmd::convert
