/*
 * A plain aggregate of counters, timestamps and short histories for one phone session, filled by
 * other code and serialised by ws_diag_json. Timestamps are doubles, and the *_ms fields hold
 * milliseconds. Every numeric field starts at zero except tick_interval_s and the -1 fields of
 * StatusAckRecord. The std::optional fields stay empty until a value is known.
 */
#pragma once
// Counters of the active phone session, shown by /status.
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace neskws {

// All three fields start at -1.
struct StatusAckRecord {
  int acked = -1, err = -1, misc = -1;
};

// Default-constructed, it serialises as a session with no traffic yet.
struct WsDiag {
  long long active_session_id = 0;
  long long this_session_id = 0;
  long long rx_packets = 0, rx_bytes = 0;
  double rx_last_ts = 0.0;
  std::optional<int> rx_last_opcode;
  std::optional<long long> rx_last_len;
  std::deque<int> rx_hist;
  long long parse_enqueued = 0, parse_dequeued = 0;
  long long parse_qsize = 0, parse_qmax = 0;
  double parse_last_put_ts = 0.0, parse_last_get_ts = 0.0;
  double parse_last_feed_ms = 0.0, parse_max_feed_ms = 0.0;
  long long parse_slow_feeds = 0;
  double stall_last_log_ts = 0.0;
  long long tx_packets = 0, tx_bytes = 0;
  double tx_last_ts = 0.0;
  std::optional<int> tx_last_opcode;
  long long tx_last_len = 0;
  std::deque<int> tx_hist;
  long long tx_fail = 0;
  std::string tx_last_error;
  long long tick_attempted = 0;
  double tick_last_attempt_ts = 0.0;
  long long tick_sent_ok = 0;
  double tick_last_ok_ts = 0.0;
  long long tick_send_fail = 0;
  // The only nonzero default among the plain numeric fields.
  double tick_interval_s = 0.045;
  std::optional<long long> session_tick_ms, session_interval_units;
  // Each stays 0.0 until a message of that kind has been sent.
  double tx_last_system_status_ts = 0.0, tx_last_cache_status_ts = 0.0, tx_last_download_blob_ts = 0.0,
         tx_last_status_ack_ts = 0.0;
  std::optional<StatusAckRecord> tx_last_status_ack;
  // Kept in order, oldest first as pushed; ws_diag_json writes it out in that order.
  std::deque<StatusAckRecord> tx_status_ack_hist;
  long long quat_sent = 0;
  double quat_last_ts = 0.0;
  std::optional<double> quat_div, quat_cap_hz, quat_freq_hz, quat_sleep_s;
  long long quat_task_starts = 0;
};

// The record as a compact JSON object text, keys as above, absent values as null.
std::string ws_diag_json(const WsDiag& diag);

}  // namespace neskws
