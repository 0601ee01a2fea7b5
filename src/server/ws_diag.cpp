/*
 * Turns a WsDiag record into compact JSON text. It uses nlohmann::ordered_json, so keys come out
 * in the order they are assigned here rather than sorted. Absent values are handled in three ways:
 * rx_last_opcode and rx_last_len are left out entirely, opt() fields become null, and a missing
 * tx_last_status_ack becomes an empty object.
 */
#include "server/ws_diag.h"

#include <nlohmann/json.hpp>

namespace neskws {
namespace {

template <typename T>
nlohmann::json opt(const std::optional<T>& v) {
  // An empty optional becomes JSON null, so the key is still present for readers that expect it.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Each record becomes a three-key object; fields never set keep their -1 default.
nlohmann::json ack_json(const StatusAckRecord& r) { return {{"acked", r.acked}, {"err", r.err}, {"misc", r.misc}}; }

}  // namespace

std::string ws_diag_json(const WsDiag& d) {
  nlohmann::ordered_json j;
  j["active_session_id"] = d.active_session_id;
  j["this_session_id"] = d.this_session_id;
  j["rx_packets"] = d.rx_packets;
  j["rx_bytes"] = d.rx_bytes;
  j["rx_last_ts"] = d.rx_last_ts;
  // Unlike the opt() fields, these two keys are omitted when empty rather than written as null.
  if (d.rx_last_opcode) j["rx_last_opcode"] = *d.rx_last_opcode;
  if (d.rx_last_len) j["rx_last_len"] = *d.rx_last_len;
  j["rx_hist"] = d.rx_hist;
  j["parse_enqueued"] = d.parse_enqueued;
  j["parse_dequeued"] = d.parse_dequeued;
  j["parse_qsize"] = d.parse_qsize;
  j["parse_qmax"] = d.parse_qmax;
  j["parse_last_put_ts"] = d.parse_last_put_ts;
  j["parse_last_get_ts"] = d.parse_last_get_ts;
  j["parse_last_feed_ms"] = d.parse_last_feed_ms;
  j["parse_max_feed_ms"] = d.parse_max_feed_ms;
  j["parse_slow_feeds"] = d.parse_slow_feeds;
  j["stall_last_log_ts"] = d.stall_last_log_ts;
  j["tx_packets"] = d.tx_packets;
  j["tx_bytes"] = d.tx_bytes;
  j["tx_last_ts"] = d.tx_last_ts;
  j["tx_last_opcode"] = opt(d.tx_last_opcode);
  j["tx_last_len"] = d.tx_last_len;
  j["tx_hist"] = d.tx_hist;
  j["tx_fail"] = d.tx_fail;
  j["tx_last_error"] = d.tx_last_error;
  j["tick_attempted"] = d.tick_attempted;
  j["tick_last_attempt_ts"] = d.tick_last_attempt_ts;
  j["tick_sent_ok"] = d.tick_sent_ok;
  j["tick_last_ok_ts"] = d.tick_last_ok_ts;
  j["tick_send_fail"] = d.tick_send_fail;
  j["tick_interval_s"] = d.tick_interval_s;
  j["session_tick_ms"] = opt(d.session_tick_ms);
  j["session_interval_units"] = opt(d.session_interval_units);
  j["tx_last_system_status_ts"] = d.tx_last_system_status_ts;
  j["tx_last_cache_status_ts"] = d.tx_last_cache_status_ts;
  j["tx_last_download_blob_ts"] = d.tx_last_download_blob_ts;
  j["tx_last_status_ack_ts"] = d.tx_last_status_ack_ts;
  // No acknowledgement yet gives {} here, not null.
  j["tx_last_status_ack"] = d.tx_last_status_ack ? ack_json(*d.tx_last_status_ack) : nlohmann::json::object();
  // The history keeps deque order; an empty deque still gives [].
  nlohmann::json hist = nlohmann::json::array();
  for (const auto& r : d.tx_status_ack_hist) hist.push_back(ack_json(r));
  j["tx_status_ack_hist"] = hist;
  j["quat_sent"] = d.quat_sent;
  j["quat_last_ts"] = d.quat_last_ts;
  j["quat_div"] = opt(d.quat_div);
  j["quat_cap_hz"] = opt(d.quat_cap_hz);
  j["quat_freq_hz"] = opt(d.quat_freq_hz);
  j["quat_sleep_s"] = opt(d.quat_sleep_s);
  j["quat_task_starts"] = d.quat_task_starts;
  // Indent -1 gives one line with no spacing, and true escapes every non-ASCII character. The
  // replace handler puts U+FFFD in place of invalid UTF-8 in strings such as tx_last_error,
  // instead of throwing from dump.
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace neskws
