#pragma once
// Declared route parameters: where each comes from, its type, and the check that runs
// before a handler so that a wrong type is answered with 422 and the handler never sees it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/http_types.h"

namespace neskws {

// Any checks presence only; the handler reads the value from the parsed body itself.
enum class ParamType { Int, Float, Bool, String, Any };
enum class ParamSource { Path, Query, Body };
enum class Presence { Required, Optional };

struct ParamSpec {
  ParamSource source = ParamSource::Query;
  std::string name;
  ParamType type = ParamType::String;
  Presence presence = Presence::Required;
};

inline ParamSpec in_path(std::string name, ParamType type) {
  return {ParamSource::Path, std::move(name), type, Presence::Required};
}
inline ParamSpec in_query(std::string name, ParamType type, Presence presence = Presence::Required) {
  return {ParamSource::Query, std::move(name), type, presence};
}
// Declaring any body field makes the router parse the body as a JSON object.
inline ParamSpec in_body(std::string name, ParamType type, Presence presence = Presence::Required) {
  return {ParamSource::Body, std::move(name), type, presence};
}

// Lenient conversions: surrounding spaces and a leading '+' are accepted; floats must be finite;
// booleans accept 1/0, true/false, yes/no, on/off, t/f, y/n in any case.
std::optional<ParamValue> coerce_text(std::string_view text, ParamType type);
// JSON values also accept numeric or boolean texts, integral floats for integers and 0/1 for booleans.
std::optional<ParamValue> coerce_json(const nlohmann::json& value, ParamType type);

// Parses the body when a body field is declared, checks every declared parameter and stores the
// converted values in `request.args` (the first declared parameter of a name that is present wins).
// Returns the 400 (malformed JSON) or 422 (missing or mistyped parameters) answer, or nothing.
std::optional<HttpResponse> prepare_params(const std::vector<ParamSpec>& specs, HttpRequest& request);

}  // namespace neskws
