#pragma once
// Phone authentication over /ws text messages.
#include <optional>
#include <string>
#include <string_view>

namespace neskws {

// A text message is an authentication message when it begins with "AUTH" or carries
// "type":"auth" (with or without a space after the colon).
bool is_auth_message(std::string_view text);

// The token inside an authentication message: "AUTH <token>" / "AUTH:<token>", or the "token"
// member of a JSON object. Empty when there is none.
std::string extract_auth_token(std::string_view text);

// True when the message's token equals the configured one, compared in constant time.
// Without a configured token nothing matches.
bool auth_matches(std::string_view text, const std::optional<std::string>& configured);

}  // namespace neskws
