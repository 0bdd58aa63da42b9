/*
 * Checks a page message one step at a time and stops at the first mismatch with an error text.
 */
#include "run/page_calls.hpp"

namespace kestrova::desktop::run {

std::expected<commands::Call, std::string> parse_page_message(std::string_view text,
                                                              std::shared_ptr<commands::Responder> responder) {
  // Exceptions are off here, so malformed text comes back as a discarded value to test.
  commands::Json message = commands::Json::parse(text, nullptr, false);
  if (message.is_discarded()) return std::unexpected(std::string("the message is not JSON"));
  if (!message.is_object()) return std::unexpected(std::string("the message is not a JSON object"));
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected(std::string("the message has no text `cmd`"));
  commands::Call call;
  call.name = cmd->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  // Moved on success only; after an error this function's reference is simply released.
  call.responder = std::move(responder);
  return call;
}

}  // namespace kestrova::desktop::run
