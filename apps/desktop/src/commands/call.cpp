/*
 * Writes the texts that answer a call and the debug texts for logs. wire_text picks the writer by
 * the kind of outcome held; results, error envelopes and refusals then go through the same dump
 * function, so they share one JSON format. The last functions build the wording of refusals, which
 * callers place in a Refusal.
 */
#include "commands/call.hpp"

#include <fmt/format.h>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::desktop::commands {
namespace {

// The -1 keeps the text on one line and false leaves non-ASCII characters unescaped. With the
// replace handler invalid UTF-8 becomes the replacement character; the library's default would
// throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Written around the value's own text: an answer can be a large list, not worth copying.
std::string ok_text(const Json& value) {
  std::string text = dump(value);
  // For the value [1,2] the text grows from [1,2] to {"ok":[1,2]}.
  text.insert(0, R"({"ok":)");
  text.push_back('}');
  return text;
}

Json error_object(const domain::ErrorEnvelope& error) {
  Json j = Json::object();
  // The JSON type keeps insertion order, so the order of these assignments is the order on the
  // wire.
  j["code"] = error.code;
  j["correlationId"] = error.correlation_id;
  j["message"] = error.message;
  return j;
}

std::string error_text(const domain::ErrorEnvelope& error) {
  Json j = Json::object();
  j["error"] = error_object(error);
  return dump(j);
}

std::string debug_text(const domain::ErrorEnvelope& error) {
  // Doubled braces are the format library's escape for a single brace.
  return fmt::format("CommandError {{ code: {}, message: {}, correlation_id: {} }}", platform::utf8::debug_quoted(error.code),
                     platform::utf8::debug_quoted(error.message), platform::utf8::debug_quoted(error.correlation_id));
}

std::string debug_text_pretty(const domain::ErrorEnvelope& error) {
  return fmt::format("CommandError {{\n    code: {},\n    message: {},\n    correlation_id: {},\n}}",
                     platform::utf8::debug_quoted(error.code), platform::utf8::debug_quoted(error.message),
                     platform::utf8::debug_quoted(error.correlation_id));
}

std::string refusal_text(std::string_view text) {
  Json j = Json::object();
  j["error"] = std::string(text);
  return dump(j);
}

std::string wire_text(const Outcome& outcome) {
  if (const auto* v = std::get_if<Json>(&outcome)) return ok_text(*v);
  if (const auto* e = std::get_if<domain::ErrorEnvelope>(&outcome)) return error_text(*e);
  if (const auto* r = std::get_if<Refusal>(&outcome)) return refusal_text(r->text);
  // Reached when the outcome is Deferred, so the function still returns valid JSON.
  return refusal_text("the command's answer was deferred");
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason) {
  // The text names the key before the command, the reverse of the parameters. A missing key
  // "color" of command "c" gives: invalid args `color` for command `c`: command c missing required
  // key color.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

std::string missing_required_key(std::string_view name, std::string_view key) {
  return fmt::format("command {} missing required key {}", name, key);
}

std::string state_not_managed(std::string_view name) {
  return fmt::format("the application state is not ready yet for field `state` of command `{}`", name);
}

}  // namespace kestrova::desktop::commands
