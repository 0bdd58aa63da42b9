#pragma once
// The error every command answers with when it fails for a reason of its own.

#include <nlohmann/json.hpp>

#include <string>

#include "kestrova/domain/error.hpp"

namespace kestrova::desktop::error {

struct CommandError {
  std::string code;     // "area.reason"
  std::string message;  // one sentence for the user
  std::string correlation_id;

  // A new error with its own correlation id (a fresh ULID).
  static CommandError make(std::string code, std::string message);
  // The envelope's three texts, moved over.
  static CommandError from(domain::ErrorEnvelope envelope);

  // The object that reaches the page: exactly code, correlationId and message, in that order.
  nlohmann::ordered_json to_json() const;
  // The envelope's own form, as job events carry it: code, message and correlationId.
  nlohmann::ordered_json to_envelope_json() const;

  // CommandError { code: "…", message: "…", correlation_id: "…" }, for log fields.
  std::string debug_text() const;
  // The same with one member per line.
  std::string debug_text_pretty() const;
};

}  // namespace kestrova::desktop::error
