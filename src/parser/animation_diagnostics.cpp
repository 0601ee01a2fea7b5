// Animation timing diagnostics: finds batches of matching animators whose creation was spread
// over several phone messages, which shows up on the glasses as drifting animations.
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "common/debug.h"
#include "parser/stream_parser.h"

namespace neskws {
namespace {

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Python-style text of a float: integral values keep ".0".
std::string float_text(double v) {
  // fmt's "{}" gives the shortest round-trip text, so 2.0 prints as "2" and gets ".0" appended,
  // while "0.5", "1e+20", "nan" and "inf" already hold one of the searched characters and are left
  // alone.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

void StreamParser::_check_packet_time_desyncs() {
  // Nothing to check unless the diagnostic is on and this packet started at least one animator.
  if (!LOG_ANIMATION_ISSUE || _current_packet_animators.empty()) return;
  SceneLock guard(scene.lock);
  // Used as an ordered set of (type, rounded delta) keys, so each batch is checked once even when
  // several of this packet's animators share it; IDs no longer in the scene add no key.
  std::map<std::pair<int, double>, bool> groups;
  for (auto id : _current_packet_animators)
    if (const Animator* a = scene.animators.find(id)) groups[{a->animator_type, round1(a->delta)}] = true;

  for (const auto& [key, unused] : groups) {
    const auto [type, rdelta] = key;
    std::vector<const Animator*> members;
    // Members come from the whole scene, not just this packet, so animators created by earlier
    // messages join the batch; that is how a spread across messages becomes visible.
    scene.animators.for_each([&](std::uint16_t, const Animator& a) {
      if (a.animator_type == type && round1(a.delta) == rdelta) members.push_back(&a);
    });
    if (members.size() < 2) continue;
    // The anchor is the earliest-created member; on equal times the first one found stays anchor.
    const Animator* anchor = members.front();
    double latest = members.front()->created_at;
    for (const Animator* a : members) {
      if (a->created_at < anchor->created_at) anchor = a;
      latest = std::max(latest, a->created_at);
    }
    const double span_ms = (latest - anchor->created_at) * 1000.0;
    // Spreads up to 20 ms are tolerated; members created at 10.000 s and 10.050 s give 50 ms and
    // are reported.
    if (span_ms <= 20.0) continue;
    const std::string tname = name_or(ANIM_TYPE_NAMES, type, "TYPE_");
    AnimationAnomaly anomaly;
    anomaly.kind = "time_desync";
    anomaly.key = fmt::format("[animtationtype:{}, delta: {}]", tname, float_text(rdelta));
    // The drift treats 16.66 ms as one frame of delta movement: delta 2.0 over 50 ms gives
    // 2.0*50/16.66, about 6.0 px.
    anomaly.message = fmt::format(
        "⚠️⚠️ TIME DESYNC: Batch of {} animators [type:{}, delta:{:.2f}] spread over {:.1f}ms (~{:.1f}px drift)! "
        "Anchor: [ID:{}] @ +0ms (P#{})",
        members.size(), tname, rdelta, span_ms, std::fabs(rdelta * span_ms / 16.66), anchor->object_id,
        anchor->packet_index);
    for (const Animator* a : members) {
      // Lag in ms behind the anchor, so the anchor itself shows +0ms.
      const double lag = (a->created_at - anchor->created_at) * 1000.0;
      std::string note = fmt::format("@{:.3f} | P#{}, +{:.0f}ms (~{:.1f}px)", a->created_at, a->packet_index, lag,
                                     std::fabs(rdelta * lag / 16.66));
      if (a == anchor)
        note += " (ANCHOR)";
      else
        note += fmt::format(" SLOW relative to [ID:{}] (P#{} @ {:.3f})", anchor->object_id, anchor->packet_index,
                            anchor->created_at);
      anomaly.objects.push_back(a->object_id);
      // Keyed by object, so two members animating the same object leave only the later note.
      anomaly.annotations[a->object_id] = note;
    }
    // Collected per packet and printed by _log_animation_summary.
    _packet_anomalies.push_back(std::move(anomaly));
  }
}

void StreamParser::_log_animation_summary() {
  // Prints nothing for a packet with neither anomalies nor counted animators.
  if (_packet_anomalies.empty() && _packet_zlib_stats.animators == 0) return;
  if (_packet_zlib_stats.animators > 0) {
    // A zero compressed size gives ratio 0 instead of dividing by zero; 1000 B inflating to 4000 B
    // shows 4.0x.
    const double ratio = _packet_zlib_stats.comp > 0
                             ? static_cast<double>(_packet_zlib_stats.infl) / static_cast<double>(_packet_zlib_stats.comp)
                             : 0.0;
    dlogf("📊 ZLIB PACKET #{} STATS: {} blocks | compressed={}B → decompressed={}B ({:.1f}x) | 🎬 ANIMATORS: {}",
          _packet_count, _packet_zlib_stats.blocks, _packet_zlib_stats.comp, _packet_zlib_stats.infl, ratio,
          _packet_zlib_stats.animators);
  }
  // The scene map and trees are only worth building when there is an anomaly to show.
  if (_packet_anomalies.empty()) return;
  SceneLock guard(scene.lock);
  std::string text = "Current Scene Animator Detail Map:";
  if (scene.animators.empty()) text += "\n    • (None)";
  scene.animators.for_each([&](std::uint16_t id, const Animator& a) {
    text += fmt::format("\n    • Animator {} -> targets Object {} [type:{}, delta:{:.2f}]", id, a.object_id,
                        name_or(ANIM_TYPE_NAMES, a.animator_type, "TYPE_"), a.delta);
  });
  text += fmt::format("\n⚠️ PACKET #{} ANOMALY SUMMARY:", _packet_count);
  // The map groups anomalies by key, and key_order keeps first-appearance order, which the map
  // alone would replace with sorted order.
  std::map<std::string, std::vector<const AnimationAnomaly*>> by_key;
  std::vector<std::string> key_order;
  for (const auto& anomaly : _packet_anomalies) {
    if (!by_key.count(anomaly.key)) key_order.push_back(anomaly.key);
    by_key[anomaly.key].push_back(&anomaly);
  }
  for (const auto& key : key_order) {
    std::vector<std::uint16_t> highlight;
    std::map<std::uint16_t, std::string> notes;
    text += "\n" + key;
    for (const auto* anomaly : by_key[key]) {
      text += "\n  " + anomaly->message;
      highlight.insert(highlight.end(), anomaly->objects.begin(), anomaly->objects.end());
      // std::map::insert keeps an existing entry, so for an object noted by several anomalies the
      // first note wins.
      notes.insert(anomaly->annotations.begin(), anomaly->annotations.end());
    }
    // One ASCII tree per key, highlighting every object any anomaly of that key named.
    text += "\n" + scene.get_ascii_tree(highlight, fmt::format("SCENE ANOMALIES: {} (Packet #{})", key, _packet_count),
                                        notes, ANIM_TYPE_NAMES);
  }
  // The whole summary goes out as one log entry.
  _dlog(text);
}

}  // namespace neskws
