/*
 * Decides which log events pass, from a short text of directives. parse turns the text into a
 * fallback level and a list of targets, rejecting the whole text at the first bad directive, and
 * from_variable then falls back to the default. enabled looks up the directive for one event,
 * while most_verbose gives a single bound for all targets.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::desktop::logging {
namespace log = platform::log;
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' || c == '-';
  });
}

// The match must end at a separator: "desktop" covers "desktop" and "desktop::scheduler" but not
// "desktop_store".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  if (target.size() == directive.size()) return true;
  char next = target[directive.size()];
  return next == ':' || next == '.';
}

}  // namespace

std::optional<log::Level> parse_level(std::string_view text) {
  std::string l = lower(text);
  if (l == "trace") return log::Level::Trace;
  if (l == "debug") return log::Level::Debug;
  if (l == "info") return log::Level::Info;
  if (l == "warn") return log::Level::Warn;
  if (l == "error") return log::Level::Error;
  if (l == "off") return log::Level::Off;
  return std::nullopt;
}

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  bool any = false;
  std::size_t pos = 0;
  // The bound includes text.size(), so an empty text or a trailing comma yields an empty directive
  // and is rejected. For "info,project_store=debug", 24 characters long, pos goes 0, 5, 25 and the
  // loop ends.
  while (pos <= text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view directive = platform::utf8::trim(text.substr(pos, end - pos));
    if (directive.empty()) return std::nullopt;
    std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return std::nullopt;
      // A later bare level replaces an earlier one. With no bare level the fallback stays Off, so
      // "project_store=debug" alone silences the other targets.
      filter.fallback_ = *level;
    } else {
      std::string_view target = platform::utf8::trim(directive.substr(0, eq));
      auto level = parse_level(platform::utf8::trim(directive.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.targets_.push_back(Directive{std::string(target), *level});
    }
    any = true;
    pos = end + 1;
  }
  if (!any) return std::nullopt;
  return filter;
}

LevelFilter LevelFilter::from_variable(const std::optional<std::string>& value) {
  if (value && platform::utf8::is_valid(*value)) {
    if (auto f = parse(*value)) return *f;
  }
  return *parse(kDefaultFilter);
}

bool LevelFilter::enabled(std::string_view target, log::Level level) const {
  if (level == log::Level::Off) return false;
  const Directive* best = nullptr;
  for (const auto& d : targets_)
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  log::Level limit = best != nullptr ? best->level : fallback_;
  return limit != log::Level::Off && level >= limit;
}

// For "info,project_store=debug" this is Debug, so an event within the bound still needs enabled
// for its own target.
log::Level LevelFilter::most_verbose() const {
  log::Level most = fallback_;
  for (const auto& d : targets_)
    if (d.level < most) most = d.level;
  return most;
}

}  // namespace kestrova::desktop::logging
