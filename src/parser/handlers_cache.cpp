// Cache uploads, activation and the handshake.
#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "common/debug.h"
#include "common/util.h"
#include "model/projection.h"
#include "parser/cache_report.h"
#include "parser/geometry_data.h"
#include "parser/stream_parser.h"

namespace neskws {
namespace {

// Sniffs the body without its 4-byte CRC trailer (a 4-byte payload is checked whole): a "SIF2"
// start means font, a PNG signature or a JPEG FF D8 start means image, and anything else gives 0.
int guess_type(const Bytes& payload) {
  const std::size_t n = payload.size() == 4 ? 4 : payload.size() - 4;
  const ByteView body(payload.data(), n);
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 4 && std::equal(body.begin(), body.begin() + 4, "SIF2")) return CACHE_TYPE_FONT;
  if (n >= 8 && std::equal(std::begin(kPng), std::end(kPng), body.begin())) return CACHE_TYPE_IMAGE;
  if (n >= 2 && body[0] == 0xFF && body[1] == 0xD8) return CACHE_TYPE_IMAGE;
  return 0;
}

// The first run of name characters ending in ".sif2" in the payload's first 128 ASCII bytes.
std::optional<std::string> font_name_hint(const Bytes& payload) {
  // Bytes of 0x80 and above are dropped rather than replaced, so the text around them joins up.
  std::string ascii;
  for (std::size_t i = 0; i < std::min<std::size_t>(payload.size(), 128); ++i)
    if (payload[i] < 0x80) ascii.push_back(static_cast<char>(payload[i]));
  // Compiled once and reused for every payload.
  static const std::regex kName(R"([A-Za-z0-9._/\-]+\.sif2)");
  std::smatch m;
  if (std::regex_search(ascii, m, kName)) return m.str();
  return std::nullopt;
}

void set_active_texture(Scene& s, int target, const Bytes& data) {
  s.textures_active[target] = share_bytes(data);
  s.textures_active_meta[target] = {_short_digest(data), _mime_from_image_bytes(data)};
}

// Moves the progress record of (type, from) or else (0, from) to (type, to).
void move_upload(Scene& s, int type, int from, int to) {
  auto it = s.uploads.find({type, from});
  // Falls back to the untyped record, which is where an upload whose type was not yet known keeps
  // its progress.
  if (it == s.uploads.end()) it = s.uploads.find({0, from});
  if (it == s.uploads.end()) return;
  UploadProgress rec = it->second;
  s.uploads.erase(it);
  rec.typ = type;
  rec.slot = to;
  rec.updated_at = wall_time();
  s.uploads[{type, to}] = rec;
}

void give_geometry(DrawObject& obj, const Geometry& g) {
  obj.vertices3d = g.vertices;
  // Empty lists become absent, the same as lists that were never sent.
  obj.indices3d = g.indices && !g.indices->empty() ? g.indices : std::nullopt;
  obj.uvs3d = g.uvs && !g.uvs->empty() ? g.uvs : std::nullopt;
  // Without indices the old normals are cleared, so no normals from a previous mesh stay on the
  // object.
  if (!g.vertices.empty() && obj.indices3d)
    obj.mesh_face_normals = compute_mesh_face_normals(g.vertices, *obj.indices3d);
  else
    obj.mesh_face_normals.reset();
}

std::size_t index_count(const Geometry& g) { return g.indices ? g.indices->size() : 0; }

}  // namespace

void StreamParser::_cache_upload_chunk(int flags, int idx_field, ByteView chunk) {
  try {
    // Flags 0x0305 give slot 5 (low 7 bits) and type 3 (bits 8 to 15).
    const int slot = flags & 0x7F, type = (flags >> 8) & 0xFF;
    const int index = idx_field & 0x7FFF;
    const bool last = (idx_field & 0x8000) != 0;
    const double now = wall_time();
    auto it = scene.uploads.find({type, slot});
    // A new record starts on chunk 0, when none exists, or when the previous upload to this key
    // has finished.
    if (index == 0 || it == scene.uploads.end() || it->second.is_done) {
      UploadProgress fresh{type, slot};
      fresh.started_at = fresh.updated_at = now;
      it = scene.uploads.insert_or_assign({type, slot}, fresh).first;
    }
    UploadProgress& rec = it->second;
    rec.bytes_received += static_cast<long long>(chunk.size());
    rec.updated_at = now;
    if (last) rec.is_done = true;
    // Logs every 128th chunk and the last, adding this chunk to the bytes the fill assembler
    // holds; on chunk 0 the assembler restarts, so the chunk size alone is shown.
    if (LOG_CMDS && _log && !scene.is_seeking && (index % 128 == 0 || last)) {
      const std::size_t filled = fill.pending_size(OUT_OPCODE_UPLOAD_CACHE, flags) + chunk.size();
      dlogf("📦 UPLOAD_CACHE chunk: slot={} type={} idx={} filled={} last={} full={}", slot, cache_type_name(type),
            index, index == 0 ? chunk.size() : filled, last ? "True" : "False", last ? "YES" : "NO");
    }
  } catch (...) {
  }
}

// Returns ERROR_ACTION_FAILED only when storing the resource throws; the progress, activation and
// font-name steps after it swallow their errors and still give ERROR_OK.
int StreamParser::_cache_payload_complete(int op, int flags, const Bytes& payload) {
  const int slot = flags & 0x7F;
  int type = (flags >> 8) & 0xFF;
  Scene& s = scene;
  try {
    const std::uint32_t crc = _extract_crc(payload);
    // Only UPLOAD_CACHE payloads get a sniffed type; an untyped payload from another opcode stores
    // nothing, though its progress record is still finished below.
    if (op == OUT_OPCODE_UPLOAD_CACHE && type == 0) type = guess_type(payload);
    // This CRC is what the next handshake reports for a persistent slot.
    if (type != 0) s._cache_meta.insert_or_assign({type, slot}, crc);
    if (type == CACHE_TYPE_IMAGE) {
      if (slot == CACHE_NON_PERSISTENT_SLOT)
        s._cache_images_np = payload;
      else
        s._cache_images.insert_or_assign(slot, payload);
      dlogf("💾 SCENE: Stored image in cache slot {} (size={})", slot, payload.size());
    } else if (type == CACHE_TYPE_FONT) {
      // Fonts drop the 4-byte CRC trailer, while images keep the whole payload.
      s._cache_fonts.insert_or_assign(slot, Bytes(payload.begin(), payload.end() - 4));
      if (LOG_CMDS) dlogf("💾 SCENE: Stored font in cache slot {} (size={})", slot, payload.size() - 4);
    } else if (type == CACHE_TYPE_GEOMETRY) {
      Geometry g = _parse_cached_geometry_blob(payload);
      if (LOG_CMDS)
        dlogf("💾 SCENE: Stored geometry in cache slot {} (verts={} indices={} uvs={})", slot, g.vertices.size() / 3,
              index_count(g), g.uvs ? g.uvs->size() / 2 : 0);
      if (slot == CACHE_NON_PERSISTENT_SLOT)
        s._cache_geometries_np = std::move(g);
      else
        s._cache_geometries[slot] = std::move(g);
    }
    // Written to disk only for UPLOAD_CACHE to a persistent slot, while logging and outside
    // playback.
    if (op == OUT_OPCODE_UPLOAD_CACHE && slot != CACHE_NON_PERSISTENT_SLOT && _log && !s.playback_mode)
      s.save_cache("cache", slot, type);
  } catch (const std::exception& e) {
    if (LOG_CMDS)
      dlogf("ERROR: Failed to store resource for op=0x{:02X} flags=0x{:04X}: {} - sending NACK", op, flags, e.what());
    return ERROR_ACTION_FAILED;
  }
  try {
    auto it = s.uploads.find({type, slot});
    bool from_untyped = false;
    if (it == s.uploads.end()) {
      it = s.uploads.find({0, slot});
      from_untyped = it != s.uploads.end();
    }
    // An upload tracked under type 0 moves to its real type key once the type is known.
    if (it != s.uploads.end()) {
      UploadProgress rec = it->second;
      rec.typ = type;
      rec.total_bytes = static_cast<long long>(payload.size());
      rec.is_done = true;
      rec.updated_at = wall_time();
      if (from_untyped && type != 0) {
        s.uploads.erase(it);
        s.uploads[{type, slot}] = rec;
      } else {
        it->second = rec;
      }
    }
  } catch (...) {
  }
  try {
    // A CACHE_ACTIVE that arrived before its non-persistent image queued its target; each upload
    // serves only the oldest queued target.
    if (slot == CACHE_NON_PERSISTENT_SLOT && type == CACHE_TYPE_IMAGE && s._pending_np_image_activations &&
        !s._pending_np_image_activations->empty()) {
      const int t = s._pending_np_image_activations->front();
      s._pending_np_image_activations->erase(s._pending_np_image_activations->begin());
      set_active_texture(s, t, payload);
      move_upload(s, type, CACHE_NON_PERSISTENT_SLOT, t);
      if (LOG_CMDS)
        dlogf("SCENE: Activated deferred NP IMAGE -> texture[{}] (pending={})", t,
              s._pending_np_image_activations->size());
      renderer->mark_dirty();
    }
    // Needs the geometry stored just above; an object that no longer exists drops the queued entry
    // silently.
    if (slot == CACHE_NON_PERSISTENT_SLOT && type == CACHE_TYPE_GEOMETRY && s._pending_np_geometry_activations &&
        !s._pending_np_geometry_activations->empty() && s._cache_geometries_np) {
      const std::uint16_t t = s._pending_np_geometry_activations->front();
      s._pending_np_geometry_activations->erase(s._pending_np_geometry_activations->begin());
      if (DrawObject* obj = s.find_obj(t)) {
        give_geometry(*obj, *s._cache_geometries_np);
        dlogf("3dr activate-np-geometry obj={} verts={} idx={}", t, s._cache_geometries_np->vertices.size() / 3,
              index_count(*s._cache_geometries_np));
      }
      renderer->mark_dirty();
    }
  } catch (...) {
  }
  try {
    // Runs for every payload type, so any upload whose first 128 bytes hold a ".sif2" name sets
    // the slot's font name.
    if (auto hint = font_name_hint(payload)) s.font_params[slot] = *hint;
  } catch (...) {
  }
  if (LOG_CMDS && _log)
    dlogf("SUCCESS: Uploaded {} to slot {} (size={} CRC=0x{:08X})", cache_type_name(type), slot, payload.size(),
          _extract_crc(payload));
  return ERROR_OK;
}

void StreamParser::_handshake_report(const Bytes& payload) {
  if (LOG_CMDS) {
    // At most 32 bytes are dumped; "..." marks that more exist.
    std::string hex = to_hex(payload, 32);
    if (payload.size() > 32) hex += "...";
    dlogf("DRAW: HANDSHAKE full size={} hex={}", payload.size(), hex);
  }
  // build_cache_report requires the caller to hold the scene lock.
  const auto items = build_cache_report(scene);
  if (LOG_CMDS) dlogf("CMD: HANDSHAKE -> CACHE_STATUS {} items: {}", items.size(), describe_cache_report(items));
  queue_bin(make_in_cache_status(items));
}

void StreamParser::_handle_cache_active(ByteView cmd) {
  Scene& s = scene;
  // Byte 1 is the cache slot, byte 2 the type, byte 3 non-zero to activate, bytes 4 and 5 the
  // little-endian target.
  const int cache_slot = cmd[1];
  int type = cmd[2];
  const int flags = cmd[3];
  const int target = _u16_le(cmd, 4);
  const bool activate = flags != 0;
  // An untyped request takes the first of font, image or calibration found in the cache metadata
  // for this slot; geometry is never inferred.
  if (type == 0) {
    if (s._cache_meta.contains({CACHE_TYPE_FONT, cache_slot}))
      type = CACHE_TYPE_FONT;
    else if (s._cache_meta.contains({CACHE_TYPE_IMAGE, cache_slot}))
      type = CACHE_TYPE_IMAGE;
    else if (s._cache_meta.contains({CACHE_TYPE_CALIB_BLOB, cache_slot}))
      type = CACHE_TYPE_CALIB_BLOB;
  }
  if (LOG_CMDS && _log)
    dlogf("DRAW: CACHE_ACTIVE {} {} cache_slot={} target_slot={} flags=0x{:02X}", activate ? "ACTIVATE" : "DEACTIVATE",
          cache_type_name(type), cache_slot, target, flags);
  const bool np = cache_slot == CACHE_NON_PERSISTENT_SLOT;
  if (activate) {
    // The mapping is recorded even when the activation below fails.
    s.cache_to_target[cache_slot].push_back(target);
    if (type == CACHE_TYPE_IMAGE) {
      const Bytes* data = np ? (s._cache_images_np ? &*s._cache_images_np : nullptr) : s._cache_images.find(cache_slot);
      if (data) {
        set_active_texture(s, target, *data);
        if (np) move_upload(s, CACHE_TYPE_IMAGE, CACHE_NON_PERSISTENT_SLOT, target);
        if (LOG_CMDS) {
          std::string keys;
          for (const auto& [k, v] : s.textures_active) keys += (keys.empty() ? "" : ", ") + std::to_string(k);
          dlogf("SCENE: Activated IMAGE cache[{}] -> texture[{}] (active keys=[{}])", cache_slot, target, keys);
        }
        renderer->mark_dirty();
      } else if (np) {
        if (!s._pending_np_image_activations) s._pending_np_image_activations.emplace();
        s._pending_np_image_activations->push_back(target);
        if (LOG_CMDS)
          dlogf("SCENE: Deferred IMAGE activation for NP slot -> texture[{}] (pending={})", target,
                s._pending_np_image_activations->size());
      } else {
        dlogf("SCENE ERR: Failed to activate IMAGE cache[{}] - no data", cache_slot);
      }
    } else if (type == CACHE_TYPE_FONT) {
      if (const Bytes* data = s._cache_fonts.find(cache_slot)) {
        s.fonts_active[target] = share_bytes(*data);
        // Drops the decoded form so the new font bytes are decoded afresh.
        s.decoded_fonts.erase(target);
        if (LOG_CMDS) dlogf("SCENE: Activated FONT cache[{}] -> font_slot[{}]", cache_slot, target);
        renderer->mark_dirty();
      } else {
        dlogf("SCENE ERR: Failed to activate FONT cache[{}] - no data", cache_slot);
      }
    } else if (type == CACHE_TYPE_GEOMETRY) {
      const Geometry* g = nullptr;
      if (np) {
        if (s._cache_geometries_np) g = &*s._cache_geometries_np;
      } else if (auto it = s._cache_geometries.find(cache_slot); it != s._cache_geometries.end()) {
        g = &it->second;
      }
      if (g) {
        // For geometry the target is an object ID, not a texture or font slot.
        if (DrawObject* obj = s.find_obj(static_cast<std::uint16_t>(target))) {
          give_geometry(*obj, *g);
          dlogf("3dr activate-geometry obj={} cache={} verts={} idx={}", target, cache_slot, g->vertices.size() / 3,
                index_count(*g));
          renderer->mark_dirty();
        } else {
          dlogf("SCENE ERR: Failed to activate GEOMETRY cache[{}] - object {} missing", cache_slot, target);
        }
      } else if (np) {
        if (!s._pending_np_geometry_activations) s._pending_np_geometry_activations.emplace();
        s._pending_np_geometry_activations->push_back(static_cast<std::uint16_t>(target));
        dlogf("SCENE: Deferred GEOMETRY activation for NP slot -> object[{}] (pending={})", target,
              s._pending_np_geometry_activations->size());
      } else {
        dlogf("SCENE ERR: Failed to activate GEOMETRY cache[{}] - no data", cache_slot);
      }
    }
  } else {
    if (type == CACHE_TYPE_IMAGE) {
      s.textures_active.erase(target);
      s.textures_active_meta.erase(target);
      // Removes progress under both the typed and untyped keys, since move_upload files a
      // non-persistent upload under the target slot.
      s.uploads.erase({CACHE_TYPE_IMAGE, target});
      s.uploads.erase({0, target});
      if (LOG_CMDS) dlogf("SCENE: Deactivated texture slot {}", target);
    } else if (type == CACHE_TYPE_FONT) {
      s.fonts_active.erase(target);
      s.uploads.erase({CACHE_TYPE_FONT, target});
      s.uploads.erase({0, target});
      if (LOG_CMDS) dlogf("SCENE: Deactivated font slot {}", target);
    } else if (type == CACHE_TYPE_GEOMETRY) {
      if (DrawObject* obj = s.find_obj(static_cast<std::uint16_t>(target))) {
        obj->vertices3d.reset();
        obj->indices3d.reset();
        obj->uvs3d.reset();
        obj->mesh_face_normals.reset();
        if (LOG_CMDS) dlogf("SCENE: Deactivated geometry object {}", target);
      }
    }
    // The renderer is told even when nothing was removed.
    renderer->mark_dirty();
  }
  const int type_offset = std::clamp(type - 3, 0, 3);
  // Packs slot into bits 0-6, activation into bit 7, the low 6 target bits into bits 8-13 and
  // type-3 clamped to 0..3 into bits 14-15: slot 5, activate, target 2, type 4 gives
  // 5+128+512+16384 = 17029.
  const int misc = (cache_slot & 0x7F) + (activate ? 128 : 0) + (target & 0x3F) * 256 + type_offset * 16384;
  // The acknowledgement always carries ERROR_OK, including when activation only logged an error.
  queue_bin(make_in_status_ack(OUT_OPCODE_CACHE_ACTIVE, ERROR_OK, misc));
}

}  // namespace neskws
