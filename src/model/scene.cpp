/*
 * Keeps the display scene: a map of draw objects by id, a z-order list for the main screen plus
 * one per offscreen root, obj_root recording which root each placed object belongs to, per-type
 * counts, animators and cached resources. Construction and reset rebuild the five root objects
 * with root-only lists and register the stock fonts. insert_after and remove keep the objects map,
 * the order lists and obj_root in agreement, while focus_objects and unfocus_objects move
 * main-screen objects to the end of the order and later put them back. get_ascii_tree renders the
 * main order for debug logs.
 */
#include "model/scene.h"

#include <algorithm>

#include <fmt/format.h>

#include "codecs/stock_fonts.h"
#include "common/debug.h"
#include "common/util.h"

namespace neskws {
namespace {

// Each root list starts with the root's own id, which is why insertion at the front in
// insert_after goes to index 1.
constexpr std::array<std::uint16_t, 4> kOffscreenRoots = {DRAW_OBJ_ID_ROOT_OFFSCREEN_0, DRAW_OBJ_ID_ROOT_OFFSCREEN_1,
                                                          DRAW_OBJ_ID_ROOT_OFFSCREEN_2, DRAW_OBJ_ID_ROOT_OFFSCREEN_3};

// Removes only the first occurrence and does nothing when the id is absent.
void erase_id(std::vector<std::uint16_t>& list, std::uint16_t id) {
  if (auto it = std::find(list.begin(), list.end(), id); it != list.end()) list.erase(it);
}

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// Evaluates the colour at the current wall-clock time through the overload that takes a time.
std::uint32_t DrawObject::display_color() const { return display_color(wall_time()); }

Scene::Scene() {
  _restore_roots();
  _register_stock_fonts();
}

// emplace leaves an existing root object untouched, so with roots already present only the lists
// and obj_root entries are reset; each root maps to itself in obj_root, so insert_after(x, root)
// resolves that root directly.
void Scene::_restore_roots() {
  order = {DRAW_OBJ_ID_ROOT_SCREEN};
  offscreen_orders.clear();
  for (auto root : kOffscreenRoots) offscreen_orders[root] = {root};
  objects.emplace(DRAW_OBJ_ID_ROOT_SCREEN, DrawObject(DRAW_OBJ_ID_ROOT_SCREEN));
  obj_root[DRAW_OBJ_ID_ROOT_SCREEN] = DRAW_OBJ_ID_ROOT_SCREEN;
  for (auto root : kOffscreenRoots) {
    objects.emplace(root, DrawObject(root));
    obj_root[root] = root;
  }
}

// Stock fonts fill fonts_active by slot and are marked "stock" in font_params; any exception is
// swallowed, so a Scene is still built when loading fails.
void Scene::_register_stock_fonts() {
  try {
    const auto& fonts = load_stock_fonts();
    for (const auto& [slot, bytes] : fonts) {
      fonts_active[slot] = bytes;
      font_params[slot] = "stock";
    }
  } catch (...) {
    // Missing stock fonts leave the slots empty; nothing to report here.
  }
}

// try_emplace constructs DrawObject(obj_id) only for a new id; an existing object is returned
// unchanged, not reset.
DrawObject& Scene::ensure_obj(std::uint16_t obj_id) {
  auto [it, inserted] = objects.try_emplace(obj_id, obj_id);
  if (inserted && LOG_CMDS) dlogf("✅ SCENE: Created NEW object id={}", obj_id);
  return it->second;
}

DrawObject* Scene::find_obj(std::uint16_t obj_id) {
  auto it = objects.find(obj_id);
  return it == objects.end() ? nullptr : &it->second;
}

const DrawObject* Scene::find_obj(std::uint16_t obj_id) const {
  auto it = objects.find(obj_id);
  return it == objects.end() ? nullptr : &it->second;
}

// Counts are keyed by type name, and obj.obj_type is read as the old type, so call this before
// assigning the new type. The old count is decremented and erased at zero and INVALID is never
// counted; changing a RECT into TEXT moves one from "RECT" to "TEXT".
void Scene::update_obj_type_count(const DrawObject& obj, int new_type) {
  if (obj.obj_type != OBJ_TYPE_INVALID) {
    auto it = obj_counts.find(obj_type_name(obj.obj_type));
    if (it != obj_counts.end() && --it->second <= 0) obj_counts.erase(it);
  }
  if (new_type != OBJ_TYPE_INVALID) ++obj_counts[obj_type_name(new_type)];
}

// Searches the main order first, then each offscreen list, and returns the first list containing
// the id, or nullptr.
std::vector<std::uint16_t>* Scene::_list_holding(std::uint16_t obj_id) {
  if (contains(order, obj_id)) return &order;
  for (auto& [root, list] : offscreen_orders)
    if (contains(list, obj_id)) return &list;
  return nullptr;
}

// The id is first taken out of whatever list holds it, so a move never leaves a duplicate. The
// root comes from after_id when it is an offscreen root, else from after_id's recorded root, else
// from the object's earlier root, else the main screen.
void Scene::insert_after(std::uint16_t obj_id, std::uint16_t after_id) {
  if (auto* list = _list_holding(obj_id)) erase_id(*list, obj_id);

  std::uint16_t root;
  if (is_offscreen_root(after_id)) {
    root = after_id;
  } else if (auto it = obj_root.find(after_id); it != obj_root.end()) {
    root = it->second;
  } else if (auto own = obj_root.find(obj_id); own != obj_root.end()) {
    root = own->second;
  } else {
    root = DRAW_OBJ_ID_ROOT_SCREEN;
  }

  std::vector<std::uint16_t>* target;
  if (root == DRAW_OBJ_ID_ROOT_SCREEN) {
    target = &order;
  } else {
    // A root with no list yet gets one seeded with its own id.
    auto [it, created] = offscreen_orders.try_emplace(root, std::vector<std::uint16_t>{root});
    target = &it->second;
  }

  // ALL appends, INVALID places the id right after the root entry, a found after_id places it
  // right after that entry, and an unknown after_id appends; with [FFF0, 5, 7], inserting 9 after
  // 5 gives [FFF0, 5, 9, 7].
  if (after_id == DRAW_OBJ_ID_ALL) {
    target->push_back(obj_id);
  } else if (after_id == DRAW_OBJ_ID_INVALID) {
    target->insert(target->begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(target->size())), obj_id);
  } else if (auto pos = std::find(target->begin(), target->end(), after_id); pos != target->end()) {
    target->insert(pos + 1, obj_id);
  } else {
    target->push_back(obj_id);
  }
  obj_root[obj_id] = root;

  if (LOG_CMDS) {
    const std::string list_name =
        root == DRAW_OBJ_ID_ROOT_SCREEN ? "main" : fmt::format("offscreen_{}", root - DRAW_OBJ_ID_ROOT_OFFSCREEN_0);
    dlogf("SCENE: Inserted object 0x{:04X} after 0x{:04X} into {} (root=0x{:04X}, list_len={})", obj_id, after_id,
          list_name, root, target->size());
  }
}

// ALL empties the objects map and the bookkeeping maps and returns every list to its single root
// entry, without touching the resource caches.
void Scene::remove(std::uint16_t obj_id) {
  if (obj_id == DRAW_OBJ_ID_ALL) {
    objects.clear();
    order = {DRAW_OBJ_ID_ROOT_SCREEN};
    for (auto root : kOffscreenRoots) offscreen_orders[root] = {root};
    obj_root.clear();
    user_textures.clear();
    obj_counts.clear();
    animators.clear();
    uploads.clear();
    if (LOG_CMDS) _dlog("SCENE: Removed ALL objects");
    return;
  }
  // Removing a root removes each member of its list in turn and leaves the root object in place;
  // the copy is walked because each recursive remove erases from the live list.
  if (is_root_id(obj_id)) {
    auto& list = obj_id == DRAW_OBJ_ID_ROOT_SCREEN ? order : offscreen_orders[obj_id];
    const std::vector<std::uint16_t> members = list;
    for (auto id : members)
      if (id != obj_id) remove(id);
    auto& again = obj_id == DRAW_OBJ_ID_ROOT_SCREEN ? order : offscreen_orders[obj_id];
    again = {obj_id};
    if (LOG_CMDS) dlogf("SCENE: Removed ALL objects under root=0x{:04X}", obj_id);
    return;
  }
  // A missing id is still purged from animators, its list and obj_root, so stale references go
  // either way.
  auto it = objects.find(obj_id);
  const bool existed = it != objects.end();
  if (existed) {
    if (it->second.obj_type != OBJ_TYPE_INVALID) update_obj_type_count(it->second, OBJ_TYPE_INVALID);
    objects.erase(it);
  }
  animators.erase_if([obj_id](const auto& entry) { return entry.second.object_id == obj_id; });
  if (auto* list = _list_holding(obj_id)) erase_id(*list, obj_id);
  obj_root.erase(obj_id);
  if (LOG_CMDS) {
    if (existed)
      dlogf("SCENE: Removed object {}", obj_id);
    else
      dlogf("SCENE: REMOVE requested for missing object {}", obj_id);
  }
}

// Drops objects, animators, device state, uploads, textures, video state and active fonts; the
// resource caches, their metadata and font_params survive unless clear_cache is set. The viewport
// returns to the full display, and roots are rebuilt near the end because objects was cleared
// above.
void Scene::reset(bool clear_cache) {
  if (LOG_CMDS) dlogf("SCENE: reset(clear_cache={}) clearing {} animators", clear_cache ? 1 : 0, animators.size());
  objects.clear();
  order = {DRAW_OBJ_ID_ROOT_SCREEN};
  for (auto root : kOffscreenRoots) offscreen_orders[root] = {root};
  obj_root.clear();
  user_textures.clear();
  animators.clear();
  enabled_devices.clear();
  auto_brightness_enabled = false;
  uploads.clear();
  cache_to_target.clear();
  _pending_np_image_activations.reset();
  _cache_images_np.reset();
  decoded_fonts.clear();
  fonts_active.clear();
  textures_active.clear();
  textures_active_meta.clear();
  video_texture_slots.clear();
  video_seq_by_slot.clear();
  video_stream_by_slot.clear();
  video_chunk_history_by_slot.clear();
  video_preamble_by_slot.clear();
  video_decoded_png_by_slot.clear();
  video_decode_last_ms_by_slot.clear();
  video_decode_heavy_last_ms_by_slot.clear();
  video_http_decode_last_ms_by_slot.clear();
  _register_stock_fonts();
  if (clear_cache) {
    _cache_images.clear();
    _cache_fonts.clear();
    _cache_geometries.clear();
    _cache_meta.clear();
    font_params.clear();
    _cache_geometries_np.reset();
  }
  viewport_x = 0.0f;
  viewport_y = 0.0f;
  viewport_w = static_cast<float>(DISPLAY_WIDTH);
  viewport_h = static_cast<float>(DISPLAY_HEIGHT);
  _restore_roots();
  frame_count = 0;
  obj_counts.clear();
  virt_time = 0.0;
  anim_accumulator = 0.0;
}

// An invalid target or a non-positive size deletes the slot's entry instead of storing it; bit
// 0x80 of flags is kept as a bool, so flags 0x81 stores true.
void Scene::set_user_texture(int slot, int flags, int target, int w, int h) {
  if (target == SLOT_INVALID || w <= 0 || h <= 0) {
    user_textures.erase(slot);
    return;
  }
  user_textures[slot] = UserTexture{slot, target, w, h, (flags & 0x80) != 0};
}

// Only ids present both in the objects map and in the main order move, never the screen root; they
// go to the end in the order given, duplicates once. The original index and predecessor are
// recorded only on the first focus, so focusing again keeps the earliest position.
void Scene::focus_objects(const std::vector<std::uint16_t>& ids) {
  if (ids.empty()) return;
  std::vector<std::uint16_t> chosen;
  for (auto id : ids) {
    if (id == DRAW_OBJ_ID_ROOT_SCREEN || !objects.count(id)) continue;
    auto pos = std::find(order.begin(), order.end(), id);
    if (pos == order.end()) continue;
    if (!_focus_orig_index.count(id)) {
      const auto index = static_cast<int>(pos - order.begin());
      _focus_orig_index[id] = index;
      _focus_orig_prev[id] = index == 0 ? DRAW_OBJ_ID_ROOT_SCREEN : order[index - 1];
    }
    if (!contains(chosen, id)) chosen.push_back(id);
  }
  for (auto id : chosen) erase_id(order, id);
  order.insert(order.end(), chosen.begin(), chosen.end());
}

// Ids never focused are ignored. The others are removed, then reinserted by ascending original
// index, each right after its remembered predecessor if that is still in the order, else at the
// original index clamped to the list size; with [FFF0, 3, 4, 5], focusing 4 gives [FFF0, 3, 5, 4],
// and unfocusing puts 4 back after 3.
void Scene::unfocus_objects(const std::vector<std::uint16_t>& ids) {
  if (ids.empty()) return;
  std::vector<std::pair<int, std::uint16_t>> remembered;
  for (auto id : ids) {
    auto it = _focus_orig_index.find(id);
    if (it == _focus_orig_index.end()) continue;
    remembered.emplace_back(it->second, id);
    _focus_orig_index.erase(it);
  }
  for (const auto& [index, id] : remembered) erase_id(order, id);
  std::stable_sort(remembered.begin(), remembered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, id] : remembered) {
    auto prev_it = _focus_orig_prev.find(id);
    std::optional<std::uint16_t> prev;
    if (prev_it != _focus_orig_prev.end()) {
      prev = prev_it->second;
      _focus_orig_prev.erase(prev_it);
    }
    // An object deleted while focused is not reinserted, though its remembered entries were
    // already dropped above.
    if (!objects.count(id)) continue;
    if (prev) {
      if (auto pos = std::find(order.begin(), order.end(), *prev); pos != order.end()) {
        order.insert(pos + 1, id);
        continue;
      }
    }
    const auto at = std::clamp<std::ptrdiff_t>(index, 0, static_cast<std::ptrdiff_t>(order.size()));
    order.insert(order.begin() + at, id);
  }
}

// Walks only the main order, one line per id that still has an object; offscreen lists are not
// shown.
std::string Scene::get_ascii_tree(const std::vector<std::uint16_t>& highlight_ids, const std::string& title,
                                  const std::map<std::uint16_t, std::string>& annotations,
                                  const NameTable& animator_names) const {
  std::string out = fmt::format("--- {} ---", title);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto id = order[i];
    const DrawObject* obj = find_obj(id);
    if (!obj) continue;
    const bool highlighted = contains(highlight_ids, id);
    std::string desc = fmt::format("[ID:{:3d}] {:12s} pos=({:7.1f},{:7.1f})", id,
                                   name_or(OBJ_TYPE_NAMES, obj->obj_type, "TYPE_"), obj->x, obj->y);
    if (obj->w != 0.0f || obj->h != 0.0f) desc += fmt::format(" size={:5.1f}x{:5.1f}", obj->w, obj->h);
    // Text is cut to its first 30 bytes.
    if (obj->text && !obj->text->empty()) desc += fmt::format(" text='{}'", obj->text->substr(0, 30));
    if (obj->texture_slot != SLOT_INVALID) desc += fmt::format(" tex={}", obj->texture_slot);
    std::string anim;
    // Scans every animator for each object and joins all bound to it; names get an ANIMATOR_
    // prefix unless they already start with it, and unknown types print as ANIMATOR_TYPE_n.
    animators.for_each([&](std::uint16_t, const Animator& a) {
      if (a.object_id != id) return;
      std::string name = name_or(animator_names, a.animator_type, "TYPE_");
      if (name.rfind("ANIMATOR_", 0) != 0) name = "ANIMATOR_" + name;
      anim += fmt::format("{}delta:{:.2f}, type:{}", anim.empty() ? "" : " | ", a.delta, name);
    });
    std::string suffix;
    if (!anim.empty())
      suffix = " -> " + anim;
    else if (highlighted)
      suffix = " -> [NO ANIMATOR DATA]";
    else
      suffix = fmt::format(" -> (no_animation) @ pos=({:.1f}, {:.1f})", obj->x, obj->y);
    std::string note;
    if (auto a = annotations.find(id); a != annotations.end()) note = " (" + a->second + ")";
    out += fmt::format("\n{} {}{}{}{}", i + 1 == order.size() ? "└─" : "├─", desc, highlighted ? " 🧨" : "", note,
                       suffix);
  }
  return out;
}

}  // namespace neskws
