#pragma once
// The export commands' own errors: the codes they share, and an envelope as a command's answer
// or a job's failure. The one place the envelope meets the command layer's error type.

#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "jobs/runner.hpp"
#include "kestrova/domain/error.hpp"

namespace kestrova::desktop::commands::export_errors {

inline constexpr std::string_view kNoProjectCode = "export.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";

inline Outcome refused(domain::ErrorEnvelope envelope) { return error::CommandError::from(std::move(envelope)); }
inline Outcome refused(std::string_view code, std::string_view message) {
  return refused(domain::ErrorEnvelope::make(std::string(code), std::string(message)));
}
inline void fail_job(jobs::Report& job, domain::ErrorEnvelope envelope) {
  job.fail(error::CommandError::from(std::move(envelope)));
}

}  // namespace kestrova::desktop::commands::export_errors
