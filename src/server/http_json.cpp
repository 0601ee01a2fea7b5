#include "server/http_json.h"

#include <fmt/format.h>

namespace neskws {
namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users need only the rest.
std::string_view parse_error_text(const nlohmann::json::parse_error& error) {
  std::string_view text = error.what();
  if (auto pos = text.find("] "); pos != std::string_view::npos) text.remove_prefix(pos + 2);
  return text;
}

}  // namespace

HttpResponse json_response(int status, const nlohmann::json& document) {
  return json_response(status, document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

HttpResponse json_response(int status, const nlohmann::ordered_json& document) {
  return json_response(status, document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

nlohmann::json request_json(const HttpRequest& request) {
  if (request.json) return *request.json;
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::parse_error& e) {
    throw HttpError(400, fmt::format("Malformed JSON body: {}", parse_error_text(e)));
  }
}

}  // namespace neskws
