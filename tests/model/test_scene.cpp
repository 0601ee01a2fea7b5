/*
 * Checks Scene's bookkeeping: the draw-order lists kept by insert_after and remove, per-type
 * object counts, reset, user textures, focus and unfocus, and the ASCII dump. The screen list
 * starts with root 0xFFF0, while offscreen roots such as 0xFFF1 to 0xFFF3 each own a separate
 * list, and obj_root records which list an object sits in.
 */
#include <gtest/gtest.h>

#include "model/scene.h"

using namespace neskws;

namespace {
using Ids = std::vector<std::uint16_t>;

// Updates the type count while o still holds its previous type, then sets the type and places the
// object.
DrawObject& add(Scene& s, std::uint16_t id, int type, std::uint16_t after = DRAW_OBJ_ID_ALL) {
  DrawObject& o = s.ensure_obj(id);
  s.update_obj_type_count(o, type);
  o.obj_type = type;
  s.insert_after(id, after);
  return o;
}
}  // namespace

TEST(Scene, FreshSceneHasRootsAndDefaults) {
  Scene s;
  EXPECT_EQ(s.order, Ids{DRAW_OBJ_ID_ROOT_SCREEN});
  // Five objects: the roots exist before anything is added.
  EXPECT_EQ(s.objects.size(), 5u);
  EXPECT_EQ(s.offscreen_orders.at(0xFFF3), Ids{0xFFF3});
  EXPECT_EQ(s.obj_root.at(0xFFF4), 0xFFF4);
  EXPECT_EQ(s.brightness, 150);
  EXPECT_EQ(s.viewport_w, 640.0f);
  // A new DrawObject is opaque white and has no texture.
  const DrawObject o(9);
  EXPECT_EQ(o.color, 0xFFFFFFFFu);
  EXPECT_EQ(o.texture_slot, SLOT_INVALID);
}

TEST(Scene, InsertAfterPlacesInTheRightList) {
  Scene s;
  // Anchor 0 puts an object right after the root, so the later 8 lands before 7, while 0xFFFF
  // appends at the end.
  s.insert_after(7, 0);
  s.insert_after(8, 0);
  s.insert_after(9, 0xFFFF);
  EXPECT_EQ(s.order, (Ids{0xFFF0, 8, 7, 9}));
  s.insert_after(10, 8);
  EXPECT_EQ(s.order, (Ids{0xFFF0, 8, 10, 7, 9}));
  s.insert_after(11, 4242);  // unknown anchor: appended to the object's own (screen) list
  EXPECT_EQ(s.order.back(), 11);

  // Anchoring on an offscreen root moves the object into that root's list and records the root in
  // obj_root. 21, anchored on 20, joins the same list.
  s.insert_after(20, 0xFFF2);
  EXPECT_EQ(s.offscreen_orders.at(0xFFF2), (Ids{0xFFF2, 20}));
  EXPECT_EQ(s.obj_root.at(20), 0xFFF2);
  s.insert_after(21, 20);
  EXPECT_EQ(s.offscreen_orders.at(0xFFF2), (Ids{0xFFF2, 20, 21}));
  // Re-inserting 20 moves it to the end of its own list without duplicating it, and the screen
  // list is untouched.
  s.insert_after(20, 0xFFFF);
  EXPECT_EQ(s.offscreen_orders.at(0xFFF2), (Ids{0xFFF2, 21, 20}));
  EXPECT_EQ(s.order.size(), 6u);
}

TEST(Scene, RemoveObjectRootAndAll) {
  Scene s;
  add(s, 1, OBJ_TYPE_RECT);
  add(s, 2, OBJ_TYPE_RECT);
  add(s, 20, OBJ_TYPE_TEXT, 0xFFF1);
  add(s, 30, OBJ_TYPE_TEXT, 0xFFF3);
  s.animators[1] = Animator{20, 1, 1};
  s.animators[2] = Animator{1, 2, 1};
  s.animators[3] = Animator{99, 3, 1};  // aims at an object that never existed
  EXPECT_EQ(s.obj_counts.at("RECT"), 2);

  // Removing an offscreen root empties its list but keeps the root object and the other lists.
  // Animator 1, which targets the removed 20, goes too.
  s.remove(0xFFF1);
  EXPECT_EQ(s.offscreen_orders.at(0xFFF1), Ids{0xFFF1});
  EXPECT_EQ(s.offscreen_orders.at(0xFFF3), (Ids{0xFFF3, 30}));
  EXPECT_EQ(s.order, (Ids{0xFFF0, 1, 2}));
  EXPECT_FALSE(s.animators.contains(1));
  EXPECT_TRUE(s.objects.count(0xFFF1));

  // Even an id with no object clears the animators that target it.
  s.remove(99);
  EXPECT_FALSE(s.animators.contains(3));
  s.remove(1);
  EXPECT_EQ(s.obj_counts.at("RECT"), 1);
  s.remove(2);
  // A count that reaches zero is erased rather than kept at 0.
  EXPECT_FALSE(s.obj_counts.count("RECT"));

  s.textures_active[3] = share_bytes(Bytes{1, 2});
  s.user_textures[4] = UserTexture{4, 0, 8, 8};
  s.uploads[{3, 3}] = UploadProgress{3, 3};
  s._cache_meta[{3, 3}] = 77;
  s.battery_level = 40;
  // Removing everything drops every object, roots included, resets the screen list and clears user
  // textures and uploads. One active texture, the cache meta entry and the battery level remain.
  s.remove(DRAW_OBJ_ID_ALL);
  EXPECT_TRUE(s.objects.empty());
  EXPECT_EQ(s.order, Ids{0xFFF0});
  EXPECT_TRUE(s.user_textures.empty());
  EXPECT_TRUE(s.uploads.empty());
  EXPECT_EQ(s.textures_active.size(), 1u);
  EXPECT_EQ(s._cache_meta.size(), 1u);
  EXPECT_EQ(s.battery_level, 40);
}

TEST(Scene, ReAddingKeepsPropertiesAndCounts) {
  Scene s;
  DrawObject& o = add(s, 5, OBJ_TYPE_ELLIPSE);
  o.x = 12;
  o.color = 0xFF00FF00;
  // Adding an existing id with the same type keeps its fields and does not count it twice.
  add(s, 5, OBJ_TYPE_ELLIPSE);
  EXPECT_EQ(s.obj_counts.at("ELLIPSE"), 1);
  EXPECT_EQ(s.objects.at(5).x, 12);
  EXPECT_EQ(s.objects.at(5).color, 0xFF00FF00u);
}

TEST(Scene, ResetKeepsCacheAndDeviceState) {
  Scene s;
  const auto stock_fonts = s.fonts_active;
  add(s, 3, OBJ_TYPE_RECT);
  s._cache_images[3] = Bytes{1, 2, 3, 4};
  s._cache_meta[{3, 3}] = 0x04030201;
  s.fonts_active[5] = share_bytes(Bytes{9});
  s.brightness = 33;
  s.battery_level = 12;
  s.sim_quat = {0.1, 0.2, 0.3, 0.9};
  s.enabled_devices = {16};
  s.viewport_w = 100;
  s.animators[1] = Animator{3, 1, 1};
  s.frame_count = 50;
  // Reset restores stock fonts, the viewport, objects, animators and counters but keeps cache
  // data, brightness, battery and the simulated pose; enabled devices are cleared.
  s.reset();
  EXPECT_EQ(s.fonts_active.size(), stock_fonts.size());
  EXPECT_FALSE(s.fonts_active.count(5));
  EXPECT_EQ(s._cache_images.size(), 1u);
  EXPECT_EQ(s._cache_meta.at({3, 3}), 0x04030201u);
  EXPECT_EQ(s.brightness, 33);
  EXPECT_EQ(s.battery_level, 12);
  EXPECT_EQ(s.sim_quat[3], 0.9);
  EXPECT_TRUE(s.enabled_devices.empty());
  EXPECT_EQ(s.viewport_w, 640.0f);
  EXPECT_TRUE(s.animators.empty());
  EXPECT_EQ(s.frame_count, 0);
  EXPECT_EQ(s.objects.size(), 5u);
  EXPECT_TRUE(s.obj_counts.empty());
}

TEST(Scene, UserTextures) {
  Scene s;
  // 0x80 marks the texture transparent, and the third argument is the target.
  s.set_user_texture(5, 0x80, 2, 64, 10);
  ASSERT_TRUE(s.user_textures.count(5));
  EXPECT_TRUE(s.user_textures.at(5).transparent);
  EXPECT_EQ(s.user_textures.at(5).target, 2);
  // A zero fourth argument removes the entry, and so does an invalid target slot.
  s.set_user_texture(5, 0x80, 2, 0, 10);
  EXPECT_FALSE(s.user_textures.count(5));
  s.set_user_texture(6, 0, 1, 4, 4);
  s.set_user_texture(6, 0, SLOT_INVALID, 4, 4);
  EXPECT_FALSE(s.user_textures.count(6));
}

TEST(Scene, FocusAndUnfocusRestoreOrder) {
  Scene s;
  for (std::uint16_t id : {1, 2, 3, 4}) add(s, id, OBJ_TYPE_RECT);
  // Focus moves the ids to the end in the order given; 77 is unknown and ignored.
  s.focus_objects({2, 1, 77});
  EXPECT_EQ(s.order, (Ids{0xFFF0, 3, 4, 2, 1}));
  s.focus_objects({2});  // focusing again keeps the first memory
  // Unfocus puts each id back where it stood before its first focus.
  s.unfocus_objects({1, 2});
  EXPECT_EQ(s.order, (Ids{0xFFF0, 1, 2, 3, 4}));

  s.focus_objects({3});
  // A removed object is not brought back by unfocus.
  s.remove(3);
  s.unfocus_objects({3});
  EXPECT_EQ(s.order, (Ids{0xFFF0, 1, 2, 4}));
}

TEST(Scene, DisplayColorHold) {
  DrawObject o(1);
  o.color = 0xFF112233;
  o.visual_color = 0xFFAABBCC;
  o.visual_color_until = 100.0;
  EXPECT_EQ(o.display_color(99.999), 0xFFAABBCCu);
  // The hold ends exactly at visual_color_until, so at 100.0 the base color shows.
  EXPECT_EQ(o.display_color(100.0), 0xFF112233u);
}

TEST(Scene, AsciiTree) {
  Scene s;
  DrawObject& t = add(s, 4, OBJ_TYPE_TEXT);
  t.text = "hello";
  t.x = 1.5;
  add(s, 6, OBJ_TYPE_RECT).w = 10;
  s.animators[9] = Animator{6, 9, 1, 0, 0, 2.0f, 10.0f};
  // The root prints as INVALID with an animation placeholder. Focused id 4 gets a marker and its
  // note, an object with no animator says so, and animator 9 prints its delta and type name. The
  // last row uses the closing branch.
  const std::string tree = s.get_ascii_tree({4}, "T", {{4, "note"}}, ANIM_TYPE_NAMES);
  EXPECT_EQ(tree,
            "--- T ---\n"
            "├─ [ID:65520] INVALID      pos=(    0.0,    0.0) -> (no_animation) @ pos=(0.0, 0.0)\n"
            "├─ [ID:  4] TEXT         pos=(    1.5,    0.0) text='hello' 🧨 (note) -> [NO ANIMATOR DATA]\n"
            "└─ [ID:  6] RECT         pos=(    0.0,    0.0) size= 10.0x  0.0 -> delta:2.00, type:ANIMATOR_X");
}
