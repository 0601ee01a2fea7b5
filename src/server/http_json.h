#pragma once
// JSON answers and bodies for route files. Pulls in nlohmann: include it from route .cpp files only.
#include <nlohmann/json.hpp>

#include "server/http_types.h"

namespace neskws {

// Invalid UTF-8 in strings is replaced rather than failing the answer.
HttpResponse json_response(int status, const nlohmann::json& document);
HttpResponse json_response(int status, const nlohmann::ordered_json& document);

// The request body as JSON: the router's parse when the route declared body fields, otherwise
// parsed here. A blank body is an empty object; a malformed one throws HttpError 400.
nlohmann::json request_json(const HttpRequest& request);

}  // namespace neskws
