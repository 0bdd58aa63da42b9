/*
 * Builds command errors from error envelopes and writes them out as JSON or as debug text, each in
 * two layouts.
 */
#include "error/command_error.hpp"

#include <fmt/format.h>

#include "kestrova/platform/utf8.hpp"


namespace kestrova::desktop::error {
namespace {

std::string debug_quoted(std::string_view text) { return platform::utf8::debug_quoted(text); }

}  // namespace

CommandError CommandError::make(std::string code, std::string message) {
  return from(domain::ErrorEnvelope::make(std::move(code), std::move(message)));
}

CommandError CommandError::from(domain::ErrorEnvelope envelope) {
  return CommandError{std::move(envelope.code), std::move(envelope.message), std::move(envelope.correlation_id)};
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order in the
// output: code, correlationId, message.
nlohmann::ordered_json CommandError::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code;
  j["correlationId"] = correlation_id;
  j["message"] = message;
  return j;
}

// Same keys and values as to_json, but with message ahead of correlationId.
nlohmann::ordered_json CommandError::to_envelope_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code;
  j["message"] = message;
  j["correlationId"] = correlation_id;
  return j;
}

std::string CommandError::debug_text() const {
  // Doubled braces are fmt's way to print a single brace. The values go through debug_quoted
  // first.
  return fmt::format("CommandError {{ code: {}, message: {}, correlation_id: {} }}", debug_quoted(code), debug_quoted(message),
                     debug_quoted(correlation_id));
}

std::string CommandError::debug_text_pretty() const {
  // One field to a line, with a comma after the last one too.
  return fmt::format("CommandError {{\n    code: {},\n    message: {},\n    correlation_id: {},\n}}", debug_quoted(code),
                     debug_quoted(message), debug_quoted(correlation_id));
}

}  // namespace kestrova::desktop::error
