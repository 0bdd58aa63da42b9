#pragma once
// One call from the page, what a handler answers, and how the answer is written on the wire.
//
// Wire text of an answer (the page's promise resolves with it):
//   {"ok": <value>}                                      a result
//   {"error": {"code","correlationId","message"}}        a failure: the error envelope
//   {"error": "<text>"}                                  a refusal before the handler ran

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kestrova/domain/error.hpp"

namespace kestrova::desktop::commands {

using Json = nlohmann::ordered_json;

// Settles one pending call. Any thread; the first settlement counts.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void settle(std::string wire_text) = 0;
};

struct Call {
  std::string name;
  Json args = Json::object();  // camelCase keys
  std::shared_ptr<Responder> responder;
};

// A refusal of the command layer itself: plain text, not an error object.
struct Refusal {
  std::string text;
};

// The handler took the call's responder and answers later (Invocation::defer).
struct Deferred {};

using Outcome = std::variant<Json, domain::ErrorEnvelope, Refusal, Deferred>;

// Not for Deferred, which has no text.
std::string wire_text(const Outcome& outcome);
std::string ok_text(const Json& value);
std::string error_text(const domain::ErrorEnvelope& error);
// The page's error object: code, correlationId, message, in that order.
Json error_object(const domain::ErrorEnvelope& error);
// CommandError { code: "…", message: "…", correlation_id: "…" }, for log fields; the pretty form
// puts one member on each line.
std::string debug_text(const domain::ErrorEnvelope& error);
std::string debug_text_pretty(const domain::ErrorEnvelope& error);
std::string refusal_text(std::string_view text);

// The refusal texts.
std::string command_not_found(std::string_view name);
std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason);
std::string missing_required_key(std::string_view name, std::string_view key);
std::string state_not_managed(std::string_view name);

}  // namespace kestrova::desktop::commands
