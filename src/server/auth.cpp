/*
 * Recognises phone authentication messages and takes the token from either the plain "AUTH" form
 * or a JSON object. It then compares that token with the configured one.
 */
#include "server/auth.h"

#include <nlohmann/json.hpp>

namespace neskws {

bool is_auth_message(std::string_view text) {
  return text.rfind("AUTH", 0) == 0 || text.find("\"type\":\"auth\"") != std::string_view::npos ||
         text.find("\"type\": \"auth\"") != std::string_view::npos;
}

std::string extract_auth_token(std::string_view text) {
  // rfind starting at position 0 only tests for a prefix.
  if (text.rfind("AUTH", 0) == 0) {
    // For example, "AUTH: abc\r\n" gives "abc": separators before the token and line ends after it
    // are stripped.
    std::string_view rest = text.substr(4);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ':' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    return std::string(rest);
  }
  // Parsing without exceptions turns malformed input into a value that is not an object, which
  // yields an empty token.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return {};
  // The first string member found in this order wins.
  for (const char* key : {"token", "auth_token", "authToken"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool auth_matches(std::string_view text, const std::optional<std::string>& configured) {
  // An empty configured token also refuses every message.
  if (!configured || configured->empty()) return false;
  const std::string given = extract_auth_token(text);
  const std::string& expected = *configured;
  // Walk the whole expected token whatever the input, so timing tells nothing about it.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Missing given bytes compare as 0; the length check has already recorded the mismatch.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

}  // namespace neskws
