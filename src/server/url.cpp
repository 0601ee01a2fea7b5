/*
 * Decodes request targets: percent_decode turns %XX escapes into bytes, and parse_query splits a
 * query on '&' and '=' and decodes each key and value with '+' read as a space.
 */
#include "server/url.h"

namespace neskws {
namespace {

// Returns -1 for any character that is not a hex digit, so the escape is kept literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two more characters; "a%4" at the end is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

QueryParams parse_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string key = percent_decode(piece.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(piece.substr(eq + 1), true);
    // insert_or_assign lets a repeated key overwrite the earlier value.
    params.insert_or_assign(std::move(key), std::move(value));
  }
  return params;
}

}  // namespace neskws
