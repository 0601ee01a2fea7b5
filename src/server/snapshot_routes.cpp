// GET /api/scene_snapshot (the browser's fallback when /view is silent) and GET /debug/snapshot.
#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "server/app_state.h"
#include "server/json_writer.h"
#include "server/router.h"
#include "server/snapshot.h"

namespace neskws {
namespace {

// Sent as the Content-Type of the scene snapshot response.
constexpr std::string_view kSnapshotContentType = "application/json; charset=utf-8";

// __cxa_demangle returns a malloc'd buffer, which the unique_ptr releases with std::free. On a
// nonzero status the mangled name is returned instead.
std::string exception_type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// Builds a small diagnostic object with counts, the stats, the viewport, the first 5 objects keyed
// by id and the first 10 ids of the order.
std::string debug_summary(const SceneSnapshot& doc) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("success", true);
  w.member("order_count", doc.order.size());
  w.member("objects_count", doc.object_count());
  w.key("stats");
  // raw_value inserts the already serialised stats text unchanged.
  w.raw_value(snapshot_stats_json(doc.stats));
  w.key("viewport");
  w.begin_object();
  // Viewport numbers are sanitised the same way as in the full document.
  w.member("x", _sanitize_for_json(doc.viewport.x));
  w.member("y", _sanitize_for_json(doc.viewport.y));
  w.member("w", _sanitize_for_json(doc.viewport.w));
  w.member("h", _sanitize_for_json(doc.viewport.h));
  w.end_object();
  w.key("sample_objects");
  w.begin_object();
  if (doc.objects) {
    const std::size_t n = std::min<std::size_t>(5, doc.objects->size());
    for (std::size_t i = 0; i < n; ++i) {
      const SnapshotObject& e = (*doc.objects)[i];
      w.key(std::to_string(e.obj.object_id));
      w.raw_value(snapshot_object_json(e));
    }
  }
  w.end_object();
  w.key("sample_order");
  w.begin_array();
  // At most the first ten ids of the draw order.
  for (std::size_t i = 0; i < std::min<std::size_t>(10, doc.order.size()); ++i) w.integer(doc.order[i]);
  w.end_array();
  w.end_object();
  return out;
}

// The error body that the debug route returns when building or summarising throws.
std::string debug_failure(const std::string& error, const std::string& traceback) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("success", false);
  w.member("error", error);
  w.member("traceback", traceback);
  w.end_object();
  return out;
}

}  // namespace

// Splits at the first colon. The host is everything before it, and the port is set only when all
// of the rest parses as a decimal number from 0 to 65535. So "box:8080" gives port 8080, while
// "box:80x" or "box:" keep the default port. A null header gives the default address.
SnapshotAddress snapshot_address_from_host(const std::string* host_header) {
  SnapshotAddress address;
  if (!host_header) return address;
  const std::string& text = *host_header;
  const auto colon = text.find(':');
  address.host = text.substr(0, colon);
  if (colon == std::string::npos) return address;
  const std::string_view port_text = std::string_view(text).substr(colon + 1);
  int port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec == std::errc() && end == port_text.data() + port_text.size() && !port_text.empty() && port >= 0 &&
      port <= 65535)
    address.port = port;
  return address;
}

void register_snapshot_routes(Router& router, AppState& state) {
  router.get("/api/scene_snapshot", [&state](const HttpRequest& request) {
    std::optional<std::string> host;
    // The header is copied into an optional so that the pointer passed below stays valid for the
    // call.
    if (request.has_header("Host")) host = std::string(request.header("Host"));
    const SnapshotAddress address = snapshot_address_from_host(host ? &*host : nullptr);
    const auto doc = _scene_snapshot(state, address.host, address.port);
    // Always answers 200 with the full document text.
    return text_response(200, _snapshot_to_json_text(*doc), kSnapshotContentType);
  });

  // Uses a fixed loopback host and DEFAULT_SNAPSHOT_PORT. step records which phase was running,
  // for the error text.
  router.get("/debug/snapshot", [&state](const HttpRequest&) {
    const char* step = "building the snapshot";
    try {
      const auto doc = _scene_snapshot(state, "127.0.0.1", DEFAULT_SNAPSHOT_PORT);
      step = "summarising the snapshot";
      return json_response(200, debug_summary(*doc));
    } catch (const std::exception& e) {
      // Builds a readable trace from the phase, the call's arguments, the demangled exception type
      // and its message.
      const std::string where = fmt::format(
          "GET /debug/snapshot\n  while {}\n  _scene_snapshot(host=127.0.0.1, port={})\n{}: {}", step,
          DEFAULT_SNAPSHOT_PORT, exception_type_name(e), e.what());
      // A failure still answers 200; callers must check "success" in the body.
      return json_response(200, debug_failure(e.what(), where));
    }
  });
}

}  // namespace neskws
