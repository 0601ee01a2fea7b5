/*
 * Checks and converts declared route parameters before a handler runs. prepare_params parses the
 * body once, only when some spec reads from it, and stores it in request.json. Each spec is then
 * checked against the path, query or body. Text inputs are converted by coerce_text and JSON body
 * members by coerce_json, and converted values go into request.args. All problems are collected
 * before answering, so a single 422 reply lists every missing or mistyped parameter in a detail
 * array of loc/msg/type entries.
 */
#include "server/params.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "server/http_json.h"

namespace neskws {
namespace {

using nlohmann::json;

// Returns an empty view when the text is only whitespace.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string_view number_text(std::string_view text) {
  text = trim(text);
  // std::from_chars does not accept a leading '+', so one is removed here. In "+-5" it is kept, so
  // that text fails instead of being read as -5. A lone "+" is also kept and fails.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

std::optional<ParamValue> parse_int(std::string_view text) {
  text = number_text(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be consumed. "12abc" and "" are rejected, as are values outside
  // int64, through ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ParamValue> parse_float(std::string_view text) {
  text = number_text(text);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts "inf" and "nan", and the isfinite check rejects them along with overflowing
  // values.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<ParamValue> parse_bool(std::string_view text) {
  // Case is ignored, so "TRUE", "Yes" and "oN" are all accepted.
  std::string lower(trim(text));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* yes : {"1", "true", "t", "yes", "y", "on"}) {
    if (lower == yes) return true;
  }
  for (const char* no : {"0", "false", "f", "no", "n", "off"}) {
    if (lower == no) return false;
  }
  return std::nullopt;
}

// Accepts JSON integers that fit int64, floats with no fractional part, and numeric strings.
std::optional<ParamValue> int_from_json(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Unsigned JSON integers above INT64_MAX are rejected instead of wrapping to negative values.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(v) || std::trunc(v) != v || v < -9.2233720368547758e18 || v >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_string()) return parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

struct Issue {
  ParamSource source;
  std::string name;
  std::string_view message;
  std::string_view kind;
};

std::string_view source_name(ParamSource source) {
  switch (source) {
    case ParamSource::Path: return "path";
    case ParamSource::Query: return "query";
    case ParamSource::Body: return "body";
  }
  // Reached only for a value outside the enumerators.
  return "query";
}

Issue type_issue(const ParamSpec& spec) {
  switch (spec.type) {
    case ParamType::Int: return {spec.source, spec.name, "value is not a valid integer", "type_error.integer"};
    case ParamType::Float: return {spec.source, spec.name, "value is not a valid float", "type_error.float"};
    case ParamType::Bool:
      return {spec.source, spec.name, "value could not be parsed to a boolean", "type_error.bool"};
    case ParamType::String:
    case ParamType::Any: break;
  }
  return {spec.source, spec.name, "str type expected", "type_error.str"};
}

// Each issue becomes {"loc": [source, name], "msg": ..., "type": ...}. An empty name leaves loc as
// just the source, as in ["body"] for a body that is not an object.
HttpResponse validation_response(const std::vector<Issue>& issues) {
  json detail = json::array();
  for (const Issue& issue : issues) {
    json loc = json::array({source_name(issue.source)});
    if (!issue.name.empty()) loc.push_back(issue.name);
    detail.push_back({{"loc", std::move(loc)}, {"msg", issue.message}, {"type", issue.kind}});
  }
  json doc = {{"detail", std::move(detail)}};
  // The replace handler keeps dump from throwing if a parameter name is not valid UTF-8.
  return json_response(422, doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool wants_body(const std::vector<ParamSpec>& specs) {
  for (const ParamSpec& spec : specs) {
    if (spec.source == ParamSource::Body) return true;
  }
  return false;
}

// Text-sourced parameters (path, query): absent, or a value that must convert.
void check_text_param(const ParamSpec& spec, const std::string* text, HttpRequest& request,
                      std::vector<Issue>& issues) {
  // A null pointer means the parameter was absent. An optional one simply gets no args entry.
  if (!text) {
    if (spec.presence == Presence::Required) {
      issues.push_back({spec.source, spec.name, "field required", "value_error.missing"});
    }
    return;
  }
  if (auto value = coerce_text(*text, spec.type)) {
    request.args.emplace(spec.name, std::move(*value));
  } else {
    issues.push_back(type_issue(spec));
  }
}

void check_body_param(const ParamSpec& spec, const json& body, HttpRequest& request,
                      std::vector<Issue>& issues) {
  auto it = body.find(spec.name);
  // A JSON null counts as absent for optional fields. For required fields it gets its own message,
  // distinct from a missing key.
  if (it == body.end() || it->is_null()) {
    if (spec.presence == Presence::Optional) return;
    if (it == body.end()) {
      issues.push_back({spec.source, spec.name, "field required", "value_error.missing"});
    } else {
      issues.push_back({spec.source, spec.name, "none is not an allowed value", "type_error.none.not_allowed"});
    }
    return;
  }
  // Any only checks presence and adds nothing to args; the handler reads the member from
  // request.json.
  if (spec.type == ParamType::Any) return;
  if (auto value = coerce_json(*it, spec.type)) {
    request.args.emplace(spec.name, std::move(*value));
  } else {
    issues.push_back(type_issue(spec));
  }
}

}  // namespace

std::optional<ParamValue> coerce_text(std::string_view text, ParamType type) {
  switch (type) {
    case ParamType::Int: return parse_int(text);
    case ParamType::Float: return parse_float(text);
    case ParamType::Bool: return parse_bool(text);
    case ParamType::String:
    case ParamType::Any: break;
  }
  return std::string(text);
}

std::optional<ParamValue> coerce_json(const json& value, ParamType type) {
  switch (type) {
    case ParamType::Int: return int_from_json(value);
    case ParamType::Float:
      // Any JSON number is accepted here, including integers such as 3, which become 3.0.
      if (value.is_number()) return value.get<double>();
      if (value.is_string()) return parse_float(value.get_ref<const std::string&>());
      return std::nullopt;
    case ParamType::Bool:
      if (value.is_boolean()) return value.get<bool>();
      // Only the integers 0 and 1 map to booleans; 2 or 1.0 fall through to the rejection below.
      if (value.is_number_integer() && (value == 0 || value == 1)) return value == 1;
      if (value.is_string()) return parse_bool(value.get_ref<const std::string&>());
      return std::nullopt;
    case ParamType::String:
    case ParamType::Any:
      // Numbers and other non-string JSON are rejected for string fields rather than converted to
      // text.
      if (value.is_string()) return value.get<std::string>();
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<HttpResponse> prepare_params(const std::vector<ParamSpec>& specs, HttpRequest& request) {
  if (wants_body(specs)) {
    json body;
    try {
      // A body that fails to parse is answered with the HttpError's own status, before any
      // parameter is checked.
      body = request_json(request);
    } catch (const HttpError& e) {
      return error_response(e.status(), e.what());
    }
    if (!body.is_object()) {
      // The body must be a JSON object because fields are looked up by name.
      return validation_response({{ParamSource::Body, "", "value is not a valid dict", "type_error.dict"}});
    }
    request.json = std::make_shared<const json>(std::move(body));
  }

  std::vector<Issue> issues;
  for (const ParamSpec& spec : specs) {
    switch (spec.source) {
      case ParamSource::Path: check_text_param(spec, request.path_param(spec.name), request, issues); break;
      case ParamSource::Query: check_text_param(spec, request.query_param(spec.name), request, issues); break;
      // This dereference relies on request.json being set above: a Body spec exists here only when
      // wants_body was true.
      case ParamSource::Body: check_body_param(spec, *request.json, request, issues); break;
    }
  }
  // Every failing parameter is reported together, not only the first.
  if (!issues.empty()) return validation_response(issues);
  return std::nullopt;
}

}  // namespace neskws
