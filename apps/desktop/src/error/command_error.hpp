#pragma once
// The command layer's old error type, on its way out: every command now answers with
// domain::ErrorEnvelope. It converts both ways so code not yet moved over keeps building.

#include <string>

#include "kestrova/domain/error.hpp"

namespace kestrova::desktop::error {

struct CommandError {
  std::string code;
  std::string message;
  std::string correlation_id;

  CommandError() = default;
  CommandError(std::string c, std::string m, std::string id)
      : code(std::move(c)), message(std::move(m)), correlation_id(std::move(id)) {}
  CommandError(domain::ErrorEnvelope envelope)  // NOLINT: implicit while code moves over
      : code(std::move(envelope.code)), message(std::move(envelope.message)), correlation_id(std::move(envelope.correlation_id)) {}
  operator domain::ErrorEnvelope() const { return {code, message, correlation_id}; }  // NOLINT

  static CommandError make(std::string code, std::string message) { return domain::ErrorEnvelope::make(std::move(code), std::move(message)); }
  static CommandError from(domain::ErrorEnvelope envelope) { return envelope; }
};

}  // namespace kestrova::desktop::error
