#pragma once
// Plain request and response records shared by the router and every route handler.
// No transport types here: handlers never see a socket.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/bytes.h"

namespace neskws {

// Orders ASCII letters without regard to case; transparent so string_view lookups need no copy.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;
using QueryParams = std::map<std::string, std::string, std::less<>>;
using PathParams = std::map<std::string, std::string, std::less<>>;

// A parameter after its declared type was checked (see params.h).
using ParamValue = std::variant<std::int64_t, double, bool, std::string>;
using ParamValues = std::map<std::string, ParamValue, std::less<>>;

struct HttpRequest {
  std::string method;          // upper case, "GET"
  std::string path;            // percent-decoded, without the query
  std::string raw_path;        // as sent, still percent-encoded
  QueryParams query;           // decoded; of repeated keys the last one wins
  HeaderMap headers;           // repeated headers joined with ", "
  std::string body;
  PathParams path_params;      // filled by the router from the route's template
  std::string remote_address;  // "ip:port" of the peer
  // Declared parameters, converted to their declared types by the router.
  ParamValues args;
  // The parsed body when the route declared body fields; absent otherwise.
  std::shared_ptr<const nlohmann::json> json;

  // Header value, or `fallback` when the header is missing.
  std::string_view header(std::string_view name, std::string_view fallback = {}) const;
  bool has_header(std::string_view name) const;
  const std::string* query_param(std::string_view name) const;
  const std::string* path_param(std::string_view name) const;

  // Typed accessors for declared parameters; `fallback` when absent.
  bool has_arg(std::string_view name) const;
  std::int64_t arg_int(std::string_view name, std::int64_t fallback = 0) const;
  double arg_float(std::string_view name, double fallback = 0.0) const;  // ints widen
  bool arg_bool(std::string_view name, bool fallback = false) const;
  std::string arg_string(std::string_view name, std::string fallback = {}) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // sent as Content-Type unless empty
  HeaderMap headers;
  std::string body;
  // Immutable payloads (cached images, files) are sent without a copy; used instead of `body` when set.
  SharedBytes shared_body;

  std::size_t body_size() const { return shared_body ? shared_body->size() : body.size(); }
  std::string_view body_view() const;
};

// Thrown by handlers (and helpers such as request_json) to answer with a status and a
// {"detail": message} document instead of a 500.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

inline constexpr std::string_view kJsonContentType = "application/json";

// `json_text` must already be serialized JSON.
HttpResponse json_response(int status, std::string json_text);
inline HttpResponse json_response(int status, const char* json_text) {
  return json_response(status, std::string(json_text));
}
// {"detail": message}, the shape every error of the router has.
HttpResponse error_response(int status, std::string_view detail);
HttpResponse text_response(int status, std::string text,
                           std::string_view content_type = "text/plain; charset=utf-8");
HttpResponse html_response(int status, std::string html);
HttpResponse bytes_response(int status, Bytes data, std::string_view content_type);
HttpResponse bytes_response(int status, SharedBytes data, std::string_view content_type);
HttpResponse not_found();

}  // namespace neskws
