#pragma once
// Decoding of request targets: percent escapes, query strings.
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace neskws {

// Decodes %XX escapes; with `plus_is_space`, '+' becomes ' ' (query strings).
// A malformed escape is kept as it is rather than refused.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// "a=1&b=x%20y" -> {a: "1", b: "x y"}; a key without '=' gets "", empty pieces are skipped,
// and of repeated keys the last one wins.
QueryParams parse_query(std::string_view query);

}  // namespace neskws
