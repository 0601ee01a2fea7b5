#include "server/http_types.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace neskws {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename Map>
const std::string* find_value(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

std::string_view HttpRequest::header(std::string_view name, std::string_view fallback) const {
  const std::string* value = find_value(headers, name);
  return value ? std::string_view(*value) : fallback;
}

bool HttpRequest::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

const std::string* HttpRequest::query_param(std::string_view name) const { return find_value(query, name); }

const std::string* HttpRequest::path_param(std::string_view name) const {
  return find_value(path_params, name);
}

bool HttpRequest::has_arg(std::string_view name) const { return args.find(name) != args.end(); }

std::int64_t HttpRequest::arg_int(std::string_view name, std::int64_t fallback) const {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
  return fallback;
}

double HttpRequest::arg_float(std::string_view name, double fallback) const {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (auto* v = std::get_if<double>(&it->second)) return *v;
  if (auto* v = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*v);
  return fallback;
}

bool HttpRequest::arg_bool(std::string_view name, bool fallback) const {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (auto* v = std::get_if<bool>(&it->second)) return *v;
  return fallback;
}

std::string HttpRequest::arg_string(std::string_view name, std::string fallback) const {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (auto* v = std::get_if<std::string>(&it->second)) return *v;
  return fallback;
}

std::string_view HttpResponse::body_view() const {
  if (shared_body) {
    return {reinterpret_cast<const char*>(shared_body->data()), shared_body->size()};
  }
  return body;
}

HttpResponse json_response(int status, std::string json_text) {
  HttpResponse response;
  response.status = status;
  response.content_type = kJsonContentType;
  response.body = std::move(json_text);
  return response;
}

HttpResponse error_response(int status, std::string_view detail) {
  // Replacement keeps a reply going out even when the detail quotes invalid UTF-8 from a request.
  nlohmann::json doc = {{"detail", std::string(detail)}};
  return json_response(status, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

HttpResponse text_response(int status, std::string text, std::string_view content_type) {
  HttpResponse response;
  response.status = status;
  response.content_type = content_type;
  response.body = std::move(text);
  return response;
}

HttpResponse html_response(int status, std::string html) {
  return text_response(status, std::move(html), "text/html; charset=utf-8");
}

HttpResponse bytes_response(int status, Bytes data, std::string_view content_type) {
  return bytes_response(status, share_bytes(std::move(data)), content_type);
}

HttpResponse bytes_response(int status, SharedBytes data, std::string_view content_type) {
  HttpResponse response;
  response.status = status;
  response.content_type = content_type;
  response.shared_body = std::move(data);
  return response;
}

HttpResponse not_found() { return error_response(404, "Not Found"); }

}  // namespace neskws
