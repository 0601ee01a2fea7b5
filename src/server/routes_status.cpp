// GET /status: the server's health at a glance, for the dashboard and for scripts.
#include <cmath>

#include "common/util.h"
#include "server/app_state.h"
#include "server/control_routes.h"
#include "server/http_json.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/snapshot.h"
#include "server/ws_diag.h"

namespace neskws {
namespace {

using json = nlohmann::ordered_json;

// Seconds since ts, rounded to 3 decimals; null while the event never happened.
json age_since(double ts, double now) {
  // A timestamp of zero or less means the event never happened. Otherwise, for example, now 100.5
  // and ts 98.2346 give 2.2654 s, which rounds to 2265 ms and becomes 2.265.
  if (ts <= 0.0) return nullptr;
  return std::round((now - ts) * 1000.0) / 1000.0;
}

// This reads scene fields without locking; its only caller holds the scene lock. Each history
// entry becomes a two-element array, and an absent sysinfo request type or misc value is reported
// as -1.
json parser_diagnostics(const Scene& sc, double now) {
  json hist = json::array();
  for (const auto& [req, misc] : sc._dbg_sysinfo_hist) hist.push_back({req, misc});
  return {{"pending_buf_len", sc._dbg_pending_buf_len},
          {"ops_processed", sc._dbg_ops_processed},
          {"last_op", sc._dbg_last_op},
          {"last_op_age_s", age_since(sc._dbg_last_op_ts, now)},
          {"op_hist", sc._dbg_op_hist},
          {"sysinfo",
           {{"req_type", sc._dbg_sysinfo_req_type.value_or(-1)},
            {"misc", sc._dbg_sysinfo_misc.value_or(-1)},
            {"action", sc._dbg_sysinfo_action},
            {"reply", sc._dbg_sysinfo_reply},
            {"count", sc._dbg_sysinfo_count},
            {"age_s", age_since(sc._dbg_sysinfo_ts, now)},
            {"hist", std::move(hist)}}}};
}

json status_document(AppState& state, std::size_t phones, std::size_t viewers) {
  std::shared_ptr<const SceneSnapshot> snapshot;
  {
    // Copying the shared_ptr under snapshot_mutex keeps that snapshot alive for this document,
    // even if last_snapshot is replaced meanwhile.
    std::lock_guard guard(state.snapshot_mutex);
    snapshot = state.last_snapshot;
  }
  // The websocket diagnostics are copied, serialized and parsed back into JSON before the scene
  // lock is taken.
  const json ws_diag = json::parse(ws_diag_json(state.diag_copy()));
  json doc;
  {
    SceneLock guard(state.scene.lock);
    const Scene& sc = state.scene;
    // now is taken once, so every age in the document is measured from the same instant.
    const double now = wall_time();
    doc["ticks_sent"] = state.ticks_sent.load();
    doc["seconds_since_last_tick_sent"] = age_since(state.last_tick_ts.load(), now);
    doc["rx_bytes"] = state.rx_bytes.load();
    doc["seconds_since_last_rx"] = age_since(state.last_rx_ts.load(), now);
    doc["scene_objects"] = sc.objects.size();
    doc["scene_draw_order"] = sc.order.size();
    // connected is derived from the phone count that the caller took on the event loop.
    doc["connected"] = phones > 0;
    doc["clientCount"] = phones;
    doc["viewClientCount"] = viewers;
    doc["brightness"] = sc.brightness;
    doc["displayOn"] = sc.display_on;
    doc["scene_last_cmd_age_s"] = age_since(sc.last_cmd_time, now);
    doc["ws_diag"] = ws_diag;
    doc["parser_dbg"] = parser_diagnostics(sc, now);
  }
  // The playback and view fields are atomics or come from the copied snapshot, so they are read
  // after the scene lock is released.
  doc["playbackIndex"] = state.playback_index.load();
  doc["playbackPaused"] = state.playback_paused.load();
  doc["view_diag"] = {{"snapshot_lock_misses", state._snapshot_lock_misses.load()},
                      {"snapshot_diag_count", state._snapshot_diag_count.load()},
                      {"last_snapshot_order_len", snapshot ? snapshot->order.size() : 0},
                      {"last_snapshot_objects_len", snapshot ? snapshot->object_count() : 0},
                      {"renderer", state.renderer.load() ? "tk" : "web-only"}};
  // activeLog is present only while a log name is reported.
  if (auto log = active_log_name()) doc["activeLog"] = *log;
  return doc;
}

}  // namespace

// Each of these calls makes its own snapshot_session_info() query.
bool recording_active() { return snapshot_session_info().is_recording; }
std::optional<std::string> active_log_name() { return snapshot_session_info().active_log; }

void register_status_route(Router& router, AppState& state) {
  // The connection sets belong to the event loop: count them there, then build the rest on a
  // worker, where waiting for the scene lock stalls nobody.
  router.get_async("/status", {}, [&state](const HttpRequest&, Respond respond) {
    // The client sets are sized here, on the loop, before the work moves to a worker.
    const std::size_t phones = state.ws_phone_clients.size(), viewers = state.ws_view_clients.size();
    HttpServer* server = state.loop.load();
    // A null loop pointer means the server is shutting down, and the request is answered with 503
    // without posting work.
    if (!server) return respond(error_response(503, "Server stopping"));
    // respond is moved into the worker task, and every exception from building the document is
    // caught, so the worker path always ends in a call to respond.
    server->post_to_workers([&state, phones, viewers, respond = std::move(respond)] {
      try {
        respond(json_response(200, status_document(state, phones, viewers)));
      } catch (const std::exception& e) {
        respond(error_response(500, e.what()));
      }
    });
  });
}

}  // namespace neskws
