#pragma once
// The page's message {id, cmd, args} as a call of the command layer.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "commands/call.hpp"

namespace kestrova::desktop::run {

// A JSON object with a text `cmd`; `args` (absent or null: no arguments) is passed on as it
// is. The error says why the message is not a call.
std::expected<commands::Call, std::string> parse_page_message(std::string_view text,
                                                              std::shared_ptr<commands::Responder> responder);

}  // namespace kestrova::desktop::run
