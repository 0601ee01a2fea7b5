// Drawing commands against the scene: object fields, the colour hold, matrices, geometry,
// animators, user textures, and commands for objects that do not exist.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "common/debug.h"
#include "common/util.h"
#include "draw_command_builders.h"
#include "parser/geometry_data.h"
#include "parser_fixture.h"

using namespace neskws;
using namespace neskws::testing;
namespace w = neskws::testing::wire;

namespace {

// Object id used by most cases.
constexpr int kId = 5;

// Counts mark_dirty calls so tests can check exactly which commands notify the renderer.
class CountingRenderer final : public Renderer {
 public:
  void mark_dirty() override { ++count; }
  int count = 0;
};

// Like ParserFixture, but without a global logger and with a renderer that counts notifications.
struct DrawFixture {
  Scene scene;
  CountingRenderer renderer;
  StreamParser parser{scene, renderer};

  void feed(const Bytes& b) { parser.feed(b); }
  // Joins the commands into one buffer so the parser sees them in a single feed.
  void feed(std::initializer_list<Bytes> parts) { parser.feed(concat(parts)); }
  // Uses at(), so it throws when the object is missing; cases that may lack it assert first.
  DrawObject& obj(std::uint16_t id = kId) { return scene.objects.at(id); }
  std::vector<Bytes> acks() {
    std::vector<Bytes> out;
    for (auto& r : parser.take_replies())
      if (r.kind == Reply::Kind::Bin) out.push_back(r.packet);
    return out;
  }
};

struct FieldCase {
  const char* name;
  // Each case starts from a fresh fixture holding a rectangle with id kId.
  std::vector<Bytes> commands;  // applied after ADD_OBJECT of a rectangle kId
  std::function<void(const DrawObject&)> check;
};

}  // namespace

TEST(DrawCommands, CommandsSetObjectFields) {
  using P = std::vector<Point2>;
  const std::vector<FieldCase> cases = {
      {"xy", {w::set_xy(kId, 12.5, -3.25)},
       [](const DrawObject& o) {
         EXPECT_FLOAT_EQ(o.x, 12.5f);
         EXPECT_FLOAT_EQ(o.y, -3.25f);
       }},
      {"rect", {w::set_rect(kId, 40, 20.5, 4, 0x03)},
       [](const DrawObject& o) {
         EXPECT_FLOAT_EQ(o.w, 40.0f);
         EXPECT_FLOAT_EQ(o.h, 20.5f);
         EXPECT_FLOAT_EQ(o.rx, 4.0f);
         // Only the first radius field is filled by SET_RECT; ry stays zero.
         EXPECT_FLOAT_EQ(o.ry, 0.0f);
         EXPECT_EQ(o.flags, 0x03);
       }},
      {"radial", {w::set_radial(kId, 30, 20, -90, 180.5)},
       [](const DrawObject& o) {
         EXPECT_FLOAT_EQ(o.rx, 30.0f);
         EXPECT_FLOAT_EQ(o.ry, 20.0f);
         EXPECT_FLOAT_EQ(o.a0, -90.0f);
         EXPECT_FLOAT_EQ(o.a1, 180.5f);
       }},
      {"pen shape, style and size", {w::set_pen(kId, 2, 3, 2.5)},
       [](const DrawObject& o) {
         EXPECT_EQ(o.pen_shape, 2);
         EXPECT_EQ(o.line_style, 3);
         EXPECT_FLOAT_EQ(o.pen_size, 2.5f);
       }},
      {"unlisted pen values stored as they come", {w::set_pen(kId, 15, 14, 0)},
       [](const DrawObject& o) {
         EXPECT_EQ(o.pen_shape, 15);
         EXPECT_EQ(o.line_style, 14);
       }},
      {"points, form A, bounding box", {w::set_points_a(kId, {{1, 2}, {-4, 8.5}, {10, 3}})},
       [](const DrawObject& o) {
         ASSERT_TRUE(o.points);
         EXPECT_EQ(*o.points, (P{{1, 2}, {-4, 8.5}, {10, 3}}));
         // The box spans x from -4 to 10 and y from 2 to 8.5, giving width 14 and height 6.5.
         EXPECT_FLOAT_EQ(o.w, 14.0f);
         EXPECT_FLOAT_EQ(o.h, 6.5f);
       }},
      {"points, form B", {w::set_points_b(kId, {{0, 0}, {3, 4}})},
       [](const DrawObject& o) {
         ASSERT_TRUE(o.points);
         EXPECT_EQ(*o.points, (P{{0, 0}, {3, 4}}));
         EXPECT_FLOAT_EQ(o.w, 3.0f);
         EXPECT_FLOAT_EQ(o.h, 4.0f);
       }},
      {"empty point list", {w::set_rect(kId, 40, 20, 0, 0), w::set_points_a(kId, {})},
       [](const DrawObject& o) {
         ASSERT_TRUE(o.points);
         EXPECT_TRUE(o.points->empty());
         // An empty list resets the size to zero, replacing the 40 by 20 set just before.
         EXPECT_EQ(o.w, 0.0f);
         EXPECT_EQ(o.h, 0.0f);
       }},
      {"text scale, alignment, nearest flag", {w::set_text(kId, 1, 24, 0x82, "Hi ✓")},
       [](const DrawObject& o) {
         EXPECT_EQ(o.font_slot, 1);
         // 24 sixteenths is 1.5; align byte 0x82 keeps only the value 2 once its high bit is taken
         // as the nearest flag.
         EXPECT_FLOAT_EQ(o.text_scale, 1.5f);
         EXPECT_EQ(o.text_align, 2);
         EXPECT_EQ(o.text, "Hi ✓");
       }},
      {"invalid UTF-8 replaced per bad sequence",
       {w::set_text(kId, 0, 16, 0x7F, "a\xFF" "b\xE2\x9C" "c\xED\xA0\x80")},
       [](const DrawObject& o) {
         // 0x7F has no high bit set, so the whole byte is kept as the alignment.
         EXPECT_EQ(o.text_align, 0x7F);
         // 0xFF and the cut-off E2 9C each give one replacement, while the three bytes after c
         // give one replacement each.
         EXPECT_EQ(o.text, "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD");
       }},
      {"empty text", {w::set_text(kId, 0, 16, 0, "")}, [](const DrawObject& o) { EXPECT_EQ(o.text, ""); }},
      {"texture with sprite", {w::set_texture(kId, 3, 2, 10, 20, 30, 40)},
       [](const DrawObject& o) {
         EXPECT_EQ(o.texture_slot, 3);
         EXPECT_EQ(o.texture_flags, 2);
         EXPECT_EQ(o.sprite, (std::array<int, 4>{10, 20, 30, 40}));
       }},
      {"texture without sprite width",
       {w::set_texture(kId, 3, 0, 10, 20, 30, 40), w::set_texture(kId, 4, 0, 10, 20, 0, 40)},
       [](const DrawObject& o) {
         EXPECT_EQ(o.texture_slot, 4);
         // A later texture with zero sprite width clears the sprite left by the first one.
         EXPECT_FALSE(o.sprite);
       }},
      {"gradient fields in their own order", {w::set_grad(kId, 12.5, 0x80112233, 45, 0x01)},
       [](const DrawObject& o) {
         ASSERT_TRUE(o.grad);
         EXPECT_FLOAT_EQ(o.grad->size, 12.5f);
         EXPECT_EQ(o.grad->color2, 0x80112233u);
         EXPECT_EQ(o.grad->flags, 0x01);
         // The wire order is size, second colour, angle, flags, while the stored fields are
         // checked by name.
         EXPECT_FLOAT_EQ(o.grad->angle, 45.0f);
       }},
      {"world billboard", {w::set_vec_sized(kId, 1, 2, -3, 0.5f, 0.25f)},
       [](const DrawObject& o) {
         EXPECT_EQ(o.vec, (std::array<float, 3>{1, 2, -3}));
         EXPECT_EQ(o.vec_type, 2);
         EXPECT_EQ(o.sprite_size, (std::pair<float, float>{0.5f, 0.25f}));
       }},
      {"world anchor clears the billboard size",
       {w::set_vec_sized(kId, 1, 2, 3, 4, 5), w::set_vec(kId, 1, 7, 8, 9)},
       [](const DrawObject& o) {
         EXPECT_EQ(o.vec, (std::array<float, 3>{7, 8, 9}));
         EXPECT_EQ(o.vec_type, 1);
         // A type 1 vector clears the billboard size set by the earlier type 2 command.
         EXPECT_FALSE(o.sprite_size);
       }},
      {"colour", {w::set_color(kId, 0x7F00FF00)},
       [](const DrawObject& o) {
         EXPECT_EQ(o.color, 0x7F00FF00u);
         EXPECT_GT(o.color_set_at, 0.0);
         // The first colour is stamped with the current time and starts no hold.
         EXPECT_FALSE(o.visual_color);
       }},
      {"add again as text keeps position, size and colour",
       {w::set_xy(kId, 7, 8), w::set_rect(kId, 40, 20, 0, 0), w::set_color(kId, 0xFF123456),
        w::add_object(OBJ_TYPE_TEXT, kId)},
       [](const DrawObject& o) {
         EXPECT_EQ(o.obj_type, OBJ_TYPE_TEXT);
         EXPECT_FLOAT_EQ(o.x, 7.0f);
         EXPECT_FLOAT_EQ(o.h, 20.0f);
         EXPECT_EQ(o.color, 0xFF123456u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawFixture f;
    f.feed(w::add_object(OBJ_TYPE_RECT, kId));
    for (const auto& cmd : c.commands) f.feed(cmd);
    ASSERT_TRUE(f.scene.objects.count(kId));
    c.check(f.obj());
    // Field commands send no reply.
    EXPECT_TRUE(f.acks().empty());
    // Each command must be consumed in full, leaving no partial bytes behind.
    EXPECT_TRUE(f.parser.buf.empty());
  }
}

TEST(DrawCommands, CommandsInsideCompressedBlocksActTheSame) {
  const Bytes plain = concat({w::add_object(OBJ_TYPE_PATH, kId), w::set_xy(kId, 3, 4),
                              w::set_points_b(kId, {{1, 1}, {5, 9}}), w::set_text(kId, 1, 32, 1, "zip")});
  DrawFixture direct, packed;
  direct.feed(plain);
  BlockDeflater deflater;
  const Bytes compressed = deflater.block(plain);
  // Split the compressed stream over two blocks so the commands straddle them.
  const std::size_t half = compressed.size() / 2;
  // The first block carries the reset bit to start a new inflate stream; the second continues it
  // without the bit.
  packed.feed(zlib_command(0, Bytes(compressed.begin(), compressed.begin() + half), true));
  packed.feed(zlib_command(1, Bytes(compressed.begin() + half, compressed.end()), false));
  const DrawObject& a = direct.obj();
  const DrawObject& b = packed.obj();
  EXPECT_EQ(a.obj_type, b.obj_type);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.points, b.points);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.text_scale, b.text_scale);
}

TEST(DrawCommands, PropertyCommandsForMissingObjectsChangeNothing) {
  // One of each property command, all aimed at kId, which is never added in these runs.
  const std::vector<Bytes> commands = {
      w::set_xy(kId, 1, 2),
      w::set_color(kId, 0xFF00FF00),
      w::set_pen(kId, 1, 1, 3),
      w::set_points_a(kId, {{1, 2}}),
      w::set_text(kId, 0, 16, 0, "x"),
      w::set_texture(kId, 1, 0, 0, 0, 4, 4),
      w::set_rect(kId, 1, 2, 3, 4),
      w::set_radial(kId, 1, 2, 3, 4),
      w::set_grad(kId, 1, 0xFFFFFFFF, 0, 0),
      w::set_matrix(kId, 0, 0x0001, {2.0f}),
      w::set_vec(kId, 1, 1, 2, 3),
      w::set_geometry(kId, 9, w::geometry_data(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1, 2})),
  };
  // Runs once with the id never added and once with it added and then removed.
  for (bool removed_before : {false, true}) {
    for (const auto& cmd : commands) {
      SCOPED_TRACE(::testing::Message() << "op " << int(cmd[0]) << (removed_before ? " after remove" : ""));
      DrawFixture f;
      if (removed_before) f.feed({w::add_object(OBJ_TYPE_RECT, kId), w::remove_object(kId)});
      const auto objects_before = f.scene.objects.size();
      // Copied so the draw order can be compared after the command.
      const auto order_before = f.scene.order;
      const int dirty_before = f.renderer.count;
      f.feed(cmd);
      EXPECT_EQ(f.scene.objects.size(), objects_before);
      EXPECT_FALSE(f.scene.objects.count(kId));
      EXPECT_EQ(f.scene.order, order_before);
      EXPECT_TRUE(f.acks().empty());
      EXPECT_TRUE(f.parser.buf.empty());
      // Geometry tells the renderer even for a missing object; nothing else does.
      EXPECT_EQ(f.renderer.count - dirty_before, cmd[0] == 29 ? 1 : 0);
    }
  }
}

TEST(DrawCommands, RendererIsToldAfterChangesButNotForNewAnimators) {
  DrawFixture f;
  f.feed(w::add_object(OBJ_TYPE_RECT, kId));
  EXPECT_EQ(f.renderer.count, 1);
  f.feed(w::set_xy(kId, 1, 1));
  EXPECT_EQ(f.renderer.count, 2);
  // Creating an animator does not notify the renderer, while resetting one does.
  f.feed(w::set_animator(kId, 1, 1, 0, 0, 1.0f, 10.0f));
  EXPECT_EQ(f.renderer.count, 2);
  f.feed(w::set_animator(0xFFFF, 1, 0, 0, 0, 0, 0));  // reset
  EXPECT_EQ(f.renderer.count, 3);
  f.feed(w::remove_object(kId));
  EXPECT_EQ(f.renderer.count, 4);
}

TEST(DrawCommands, AddObjectPlacesAndCountsTypes) {
  DrawFixture f;
  f.feed({w::add_object(OBJ_TYPE_RECT, 1), w::add_object(OBJ_TYPE_RECT, 2), w::add_object(OBJ_TYPE_TEXT, 3, 0),
          w::add_object(OBJ_TYPE_ELLIPSE, 4, 0xFFF1), w::add_object(OBJ_TYPE_ELLIPSE, 5, 4)});
  // Objects added with the default after value go to the end, id 3 added after 0 goes straight
  // behind the screen root 0xFFF0, and objects added after 0xFFF1 start that root's offscreen list
  // with the root at its head.
  EXPECT_EQ(f.scene.order, (std::vector<std::uint16_t>{0xFFF0, 3, 1, 2}));
  EXPECT_EQ(f.scene.offscreen_orders[0xFFF1], (std::vector<std::uint16_t>{0xFFF1, 4, 5}));
  EXPECT_EQ(f.scene.obj_counts, (std::map<std::string, int>{{"RECT", 2}, {"TEXT", 1}, {"ELLIPSE", 2}}));

  // Re-adding moves the object and its count, and nothing else.
  f.feed(w::add_object(OBJ_TYPE_TEXT, 1, 0xFFFF));
  // Re-adding id 1 as text moves it to the end and shifts one count from RECT to TEXT.
  EXPECT_EQ(f.scene.order, (std::vector<std::uint16_t>{0xFFF0, 3, 2, 1}));
  EXPECT_EQ(f.scene.obj_counts, (std::map<std::string, int>{{"RECT", 1}, {"TEXT", 2}, {"ELLIPSE", 2}}));
}

TEST(DrawCommands, AddObjectLeavesTheRootsAtTheHeadOfTheirLists) {
  DrawFixture f;
  f.feed({w::add_object(OBJ_TYPE_RECT, 1), w::add_object(OBJ_TYPE_RECT, 0xFFF0, 1),
          w::add_object(OBJ_TYPE_RECT, 0xFFF2, 0xFFFF)});
  EXPECT_EQ(f.scene.order, (std::vector<std::uint16_t>{0xFFF0, 1}));
  EXPECT_EQ(f.scene.offscreen_orders[0xFFF2], (std::vector<std::uint16_t>{0xFFF2}));
  // Re-adding the screen root leaves its type unchanged.
  EXPECT_EQ(f.obj(0xFFF0).obj_type, OBJ_TYPE_INVALID);
}

TEST(DrawCommands, RemoveOneRootOrAll) {
  // Builds two rectangles in the main list, one under root 0xFFF1, animators on objects 1 and 3,
  // and user texture 4, then drains the texture's acknowledgement.
  auto populated = [](DrawFixture& f) {
    f.feed({w::add_object(OBJ_TYPE_RECT, 1), w::add_object(OBJ_TYPE_RECT, 2), w::add_object(OBJ_TYPE_RECT, 3, 0xFFF1),
            w::set_animator(1, 10, 1, 0, 0, 1, 5), w::set_animator(3, 11, 1, 0, 0, 1, 5),
            w::user_texture(4, 0, 0, 64, 64)});
    f.acks();
  };
  {
    DrawFixture f;
    populated(f);
    f.feed(w::remove_object(1));
    EXPECT_FALSE(f.scene.objects.count(1));
    EXPECT_EQ(f.scene.order, (std::vector<std::uint16_t>{0xFFF0, 2}));
    EXPECT_FALSE(f.scene.animators.contains(10));
    // Removing object 1 drops its animator 10 and keeps animator 11, which belongs to object 3.
    EXPECT_TRUE(f.scene.animators.contains(11));
  }
  {
    DrawFixture f;
    populated(f);
    f.feed(w::remove_object(0xFFF1));
    EXPECT_FALSE(f.scene.objects.count(3));
    // Removing an offscreen root id empties its list but keeps the root and leaves the main list
    // alone.
    EXPECT_EQ(f.scene.offscreen_orders[0xFFF1], (std::vector<std::uint16_t>{0xFFF1}));
    EXPECT_EQ(f.scene.order, (std::vector<std::uint16_t>{0xFFF0, 1, 2}));
  }
  {
    DrawFixture f;
    populated(f);
    // The ALL id clears objects, animators, user textures and type counts, leaving only the roots,
    // and sends no reply.
    f.feed(w::remove_object(0xFFFF));
    for (auto id : {1, 2, 3}) EXPECT_FALSE(f.scene.objects.count(id));
    EXPECT_EQ(f.scene.order, (std::vector<std::uint16_t>{0xFFF0}));
    EXPECT_EQ(f.scene.offscreen_orders[0xFFF1], (std::vector<std::uint16_t>{0xFFF1}));
    EXPECT_TRUE(f.scene.animators.empty());
    EXPECT_TRUE(f.scene.user_textures.empty());
    EXPECT_TRUE(f.scene.obj_counts.empty());
    EXPECT_TRUE(f.acks().empty());
    // The scene is usable afterwards.
    f.feed({w::add_object(OBJ_TYPE_RECT, 1), w::set_xy(1, 2, 3)});
    EXPECT_EQ(f.scene.order, (std::vector<std::uint16_t>{0xFFF0, 1}));
    EXPECT_FLOAT_EQ(f.obj(1).x, 2.0f);
  }
}

TEST(DrawCommands, SetColorHoldsAWarmRingForAMinimumTime) {
  // Red and orange count as warm colours, green does not.
  constexpr std::uint32_t kRed = 0xFFFF0000, kOrange = 0xFFFF9800, kGreen = 0xFF00FF00;
  struct Case {
    const char* name;
    int type;
    std::uint32_t first, second;
    // Seconds between setting the two colours.
    double age;  // seconds between the two colours
    bool held;
  };
  const Case cases[] = {
      {"outline ellipse, red to green after 0.1 s", OBJ_TYPE_ELLIPSE, kRed, kGreen, 0.1, true},
      {"warm colours compared without alpha", OBJ_TYPE_ELLIPSE, 0x40F44336, kGreen, 0.1, true},
      {"filled ellipse", OBJ_TYPE_ELLIPSE_FILLED, kRed, kGreen, 0.1, false},
      {"after 0.5 s", OBJ_TYPE_ELLIPSE, kRed, kGreen, 0.5, false},
      {"red to orange, both warm", OBJ_TYPE_ELLIPSE, kRed, kOrange, 0.1, false},
      {"green to red", OBJ_TYPE_ELLIPSE, kGreen, kRed, 0.1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawFixture f;
    f.feed({w::add_object(c.type, kId), w::set_color(kId, c.first)});
    // Pretend the first colour came c.age seconds ago.
    const double first_at = wall_time() - c.age;
    f.obj().color_set_at = first_at;
    f.feed(w::set_color(kId, c.second));
    const DrawObject& o = f.obj();
    EXPECT_EQ(o.color, c.second);
    // The second colour restamps color_set_at with the current time.
    EXPECT_GE(o.color_set_at, first_at + c.age);
    if (c.held) {
      EXPECT_EQ(o.display_color(first_at + 0.34), c.first);
      EXPECT_EQ(o.display_color(first_at + 0.36), c.second);
      // The hold lasts until 0.35 s after the first colour, so at 0.34 s the old colour shows and
      // at 0.36 s the new one.
      EXPECT_DOUBLE_EQ(o.visual_color_until, first_at + 0.35);
    } else {
      // Cases without a hold show the new colour immediately.
      EXPECT_EQ(o.display_color(first_at + c.age + 0.001), c.second);
    }
  }
  // A colour never set before (color_set_at 0) starts no hold.
  DrawFixture f;
  f.feed(w::add_object(OBJ_TYPE_ELLIPSE, kId));
  f.obj().color = kRed;
  f.feed(w::set_color(kId, kGreen));
  // color_set_at of zero, as after assigning color directly, means no hold starts.
  EXPECT_FALSE(f.obj().visual_color);
}

TEST(DrawCommands, SetMatrixForms) {
  using M3 = std::array<float, 9>;
  struct Case {
    const char* name;
    Bytes cmd;
    M3 mat3;
    bool has_model;
    bool no_view;
  };
  // Each bit of used sends one float for that element, in bit order. 0x0024 sets elements 2 and 5
  // of the 3x3, and 0xFE01 sends only element 0 since the 3x3 form reads nine bits. In 4x4 form,
  // 0x3000 puts translation in m12 and m13 and 0x0088 in m3 and m7. With all sixteen sent, the
  // larger translation pair picks the layout: 7, 8 in m12, m13 over 0.1, 0.2 gives the transposed
  // upper part.
  const Case cases[] = {
      {"3x3, two translation elements", w::set_matrix(kId, 0, 0x0024, {10.0f, 20.0f}), {1, 0, 10, 0, 1, 20, 0, 0, 1},
       false, false},
      {"3x3 bits above 8 carry no floats", w::set_matrix(kId, 0, 0xFE01, {3.0f}), {3, 0, 0, 0, 1, 0, 0, 0, 1}, false,
       false},
      {"4x4 translation in m12, m13: column-major", w::set_matrix(kId, MAT_FLAG_4x4, 0x3000, {5.0f, 6.0f}),
       {1, 0, 5, 0, 1, 6, 0, 0, 1}, true, false},
      {"4x4 translation in m3, m7: row-major", w::set_matrix(kId, MAT_FLAG_4x4, 0x0088, {5.0f, 6.0f}),
       {1, 0, 5, 0, 1, 6, 0, 0, 1}, true, false},
      {"4x4 full, larger column translation wins",
       w::set_matrix(kId, MAT_FLAG_4x4 | MAT_FLAG_NO_VIEW_MAT, 0xFFFF,
                     {2, 0.5f, 0, 0.1f, 0.25f, 3, 0, 0.2f, 0, 0, 1, 0, 7, 8, 0, 1}),
       {2, 0.25f, 7, 0.5f, 3, 8, 0, 0, 1}, true, true},
      {"4x4 full, row translation", w::set_matrix(kId, MAT_FLAG_4x4, 0xFFFF,
                                                  {2, 0.5f, 0, 7, 0.25f, 3, 0, 8, 0, 0, 1, 0, 0.1f, 0.2f, 0, 1}),
       {2, 0.5f, 7, 0.25f, 3, 8, 0, 0, 1}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawFixture f;
    f.feed({w::add_object(OBJ_TYPE_RECT, kId), c.cmd});
    const DrawObject& o = f.obj();
    ASSERT_TRUE(o.mat3x3);
    EXPECT_EQ(*o.mat3x3, c.mat3);
    EXPECT_EQ(o.model_matrix.has_value(), c.has_model);
    EXPECT_EQ(o.no_view_mat, c.no_view);
    EXPECT_TRUE(f.parser.buf.empty());
  }
  // The 4x4 form keeps the whole model matrix; a later 3x3 drops it.
  DrawFixture f;
  // Bits 0 and 15 set m0 to 4 and m15 to 9, and the full model matrix is kept.
  f.feed({w::add_object(OBJ_TYPE_MESH_3D, kId), w::set_matrix(kId, MAT_FLAG_4x4, 0x8001, {4.0f, 9.0f})});
  EXPECT_EQ(f.obj().model_matrix, (std::array<float, 16>{4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 9}));
  // A 3x3 command with no floats resets mat3x3 to identity, drops the model matrix and sets
  // no_view_mat from its flag.
  f.feed(w::set_matrix(kId, MAT_FLAG_NO_VIEW_MAT, 0, {}));
  EXPECT_FALSE(f.obj().model_matrix);
  EXPECT_EQ(f.obj().mat3x3, (M3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(f.obj().no_view_mat);
}

TEST(DrawCommands, SetGeometryInlineStoresMeshAndNormals) {
  DrawFixture f;
  f.feed(w::add_object(OBJ_TYPE_MESH_3D, kId));
  // Two triangles of the unit square in the z = 0 plane, one wound each way.
  const std::vector<float> verts = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  const std::vector<float> uvs = {0, 0, 1, 0, 0, 1, 1, 1};
  f.feed(w::set_geometry(kId, 0x0042, w::geometry_data(4, verts, uvs, {0, 1, 2, 1, 2, 3})));
  const DrawObject& o = f.obj();
  EXPECT_EQ(o.vertices3d, verts);
  EXPECT_EQ(o.uvs3d, uvs);
  EXPECT_EQ(o.indices3d, (std::vector<std::uint16_t>{0, 1, 2, 1, 2, 3}));
  EXPECT_EQ(o.light_source_id, 0x0042);
  ASSERT_TRUE(o.mesh_face_normals);
  // Triangle 0,1,2 turns counter-clockwise and faces +z; triangle 1,2,3 uses (1,0,0), (0,1,0),
  // (1,1,0) and faces -z.
  EXPECT_EQ(*o.mesh_face_normals, (std::vector<float>{0, 0, 1, 0, 0, -1}));

  // Cache path: only the light changes.
  f.feed(w::set_geometry(kId, 7, {}));
  EXPECT_EQ(f.obj().light_source_id, 7);
  EXPECT_EQ(f.obj().vertices3d, verts);

  // Without indices the normals go away, and so do texture coordinates that are not sent.
  f.feed(w::set_geometry(kId, 7, w::geometry_data(4, verts, {}, {})));
  EXPECT_FALSE(f.obj().indices3d);
  EXPECT_FALSE(f.obj().uvs3d);
  EXPECT_FALSE(f.obj().mesh_face_normals);
}

TEST(DrawCommands, SetGeometryDataCutShortYieldsShorterLists) {
  struct Case {
    const char* name;
    Bytes data;
    std::size_t floats;
    std::optional<std::size_t> indices;
  };
  const Case cases[] = {
      {"4 vertices announced, 2 sent", w::geometry_data(4, {1, 2, 3, 4, 5, 6}, {}, {}, 3), 6, std::nullopt},
      {"partial vertex dropped", w::geometry_data(3, {1, 2, 3, 4, 5}, {}, {}, 0), 3, std::nullopt},
      {"indices cut short", w::geometry_data(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1}, 6), 9, 2},
      {"fewer than four bytes", Bytes{3, 0, 9}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawFixture f;
    f.feed({w::add_object(OBJ_TYPE_MESH_3D, kId), w::set_geometry(kId, 1, c.data)});
    const DrawObject& o = f.obj();
    ASSERT_TRUE(o.vertices3d);
    EXPECT_EQ(o.vertices3d->size(), c.floats);
    EXPECT_EQ(o.indices3d ? std::optional<std::size_t>(o.indices3d->size()) : std::nullopt, c.indices);
    // Indices pointing past the vertices still get a normal per whole triangle.
    EXPECT_EQ(o.mesh_face_normals.has_value(), c.floats > 0 && c.indices.has_value());
  }
}

// The cached blob form is the geometry payload followed by a four-byte CRC that the reader drops
// before parsing.
TEST(GeometryData, CachedBlobDropsItsCrc) {
  const Bytes data = w::geometry_data(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 1}, {0, 1, 2});
  const Geometry g = _parse_cached_geometry_blob(concat({data, Bytes{0xAA, 0xBB, 0xCC, 0xDD}}));
  EXPECT_EQ(g.vertices.size(), 9u);
  EXPECT_EQ(g.uvs, (std::vector<float>{0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(g.indices, (std::vector<std::uint16_t>{0, 1, 2}));
  // Without a CRC the last four bytes (two indices) are taken for one.
  EXPECT_EQ(_parse_cached_geometry_blob(data).indices, (std::vector<std::uint16_t>{0}));
  // Each blob has fewer than four bytes once the CRC is dropped, so none of them holds the two
  // counts.
  for (const Bytes& tiny : {Bytes{}, Bytes{1, 2, 3}, Bytes{1, 0, 0, 0, 9, 9, 9}}) {
    const Geometry t = _parse_cached_geometry_blob(tiny);
    EXPECT_TRUE(t.vertices.empty());
    EXPECT_FALSE(t.indices);
    EXPECT_FALSE(t.uvs);
  }
}

TEST(DrawCommands, SetAnimatorCreatesReplacesAndResets) {
  DrawFixture f;
  // Animator 3 points at object 99, which is never added.
  f.feed({w::add_object(OBJ_TYPE_RECT, kId), w::set_animator(kId, 1, 14, 2, 0x06, 1.5f, 3.9f),
          w::set_animator(kId, 2, 1, 0, 0, -0.5f, 3.9f), w::set_animator(99, 3, 2, 0, 0, 1, 0)});
  ASSERT_EQ(f.scene.animators.size(), 3u);
  const Animator& sprite = f.scene.animators.at(1);
  EXPECT_EQ(sprite.object_id, kId);
  EXPECT_EQ(sprite.animator_type, 14);
  EXPECT_EQ(sprite.skip, 2);
  EXPECT_EQ(sprite.flags, 0x06);
  EXPECT_FLOAT_EQ(sprite.delta, 1.5f);
  // The type 14 animator with limit 3.9 gets three steps, while the type 1 animator with the same
  // limit gets none.
  EXPECT_EQ(sprite.steps_left, 3);
  // Stamped with the parser's packet counter when the animator was created.
  EXPECT_EQ(sprite.packet_index, f.parser._packet_count);
  EXPECT_GT(sprite.created_at, 0.0);
  EXPECT_FALSE(f.scene.animators.at(2).steps_left);
  // The object need not exist.
  EXPECT_EQ(f.scene.animators.at(3).object_id, 99);
  EXPECT_FALSE(f.scene.objects.count(99));

  // Same id, other object: replaced in place.
  f.feed(w::set_animator(7, 1, 5, 0, 0, 2, 0));
  // Replacing an animator keeps its place in the key order.
  EXPECT_EQ(f.scene.animators.keys(), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(f.scene.animators.at(1).object_id, 7);
  EXPECT_FALSE(f.scene.animators.at(1).steps_left);

  // Object id ALL with type 0 deletes the named animator; ALL as animator id deletes every
  // animator.
  f.feed(w::set_animator(0xFFFF, 2, 0, 0, 0, 0, 0));
  EXPECT_EQ(f.scene.animators.keys(), (std::vector<std::uint16_t>{1, 3}));
  f.feed(w::set_animator(0xFFFF, 42, 0, 0, 0, 0, 0));  // unknown id: nothing
  EXPECT_EQ(f.scene.animators.size(), 2u);
  f.feed(w::set_animator(0xFFFF, 0xFFFF, 0, 0, 0, 0, 0));
  EXPECT_TRUE(f.scene.animators.empty());
  EXPECT_TRUE(f.acks().empty());

  // Object id ALL with a real type is an ordinary animator, not a reset.
  f.feed(w::set_animator(0xFFFF, 4, 1, 0, 0, 1, 1));
  EXPECT_TRUE(f.scene.animators.contains(4));
}

TEST(DrawCommands, SetAnimatorHostileValuesAreStored) {
  // Non-finite and out-of-range values are stored rather than rejected.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  DrawFixture f;
  f.feed({w::set_animator(1, 1, 19, 15, 15, nan, inf), w::set_animator(1, 2, 27, 0, 0, 1, 1e30f),
          w::set_animator(1, 3, 14, 0, 0, 1, nan), w::set_animator(1, 4, 200, 0, 0, -inf, -5)});
  // An infinite limit with a NaN delta caps steps_left at the largest long long, and the largest
  // skip nibble 15 is kept.
  EXPECT_EQ(f.scene.animators.at(1).steps_left, std::numeric_limits<long long>::max());
  EXPECT_EQ(f.scene.animators.at(1).skip, 15);
  EXPECT_EQ(f.scene.animators.at(2).steps_left, std::numeric_limits<long long>::max());
  // The type 14 animator with a NaN limit gets no step count.
  EXPECT_FALSE(f.scene.animators.at(3).steps_left);
  EXPECT_EQ(f.scene.animators.at(4).animator_type, 200);
}

TEST(DrawCommands, AnimatorsCountedPerCompressedBlock) {
  DrawFixture f;
  BlockDeflater deflater;
  const Bytes inner = concat({w::set_animator(1, 1, 1, 0, 0, 1, 0), w::set_animator(2, 2, 1, 0, 0, 1, 0),
                              w::set_animator(3, 3, 2, 0, 0, 1, 0)});
  // _drain keeps the per-message totals that feed would reset afterwards.
  (void)f.parser._drain(zlib_command(0, deflater.block(inner), true));
  EXPECT_EQ(f.parser._zlib_block_animator_count, 3);
  EXPECT_EQ(f.parser._packet_zlib_stats.animators, 3);
  (void)f.parser._drain(zlib_command(1, deflater.block(w::set_animator(4, 4, 1, 0, 0, 1, 0)), false));
  EXPECT_EQ(f.parser._zlib_block_animator_count, 1);
  EXPECT_EQ(f.parser._packet_zlib_stats.animators, 4);
}

TEST(DrawCommands, AnimationDiagnosticFindsRedundantAndDuplicateAnimators) {
  // exchange turns the diagnostic on and keeps the old value for restoring.
  const bool was_on = LOG_ANIMATION_ISSUE.exchange(true);
  DrawFixture f;
  (void)f.parser._drain(concat({w::add_object(OBJ_TYPE_RECT, kId), w::set_animator(kId, 1, 1, 0, 2, 1.25f, 10),
                                w::set_animator(kId, 1, 1, 0, 2, 1.25f, 10),   // same again: redundant
                                w::set_animator(kId, 2, 1, 0, 0, 3.0f, 0),     // type X again: duplicate of 1
                                w::set_animator(kId, 3, 2, 0, 0, 3.0f, 0)}));  // type Y: fine
  LOG_ANIMATION_ISSUE = was_on;
  ASSERT_EQ(f.parser._packet_anomalies.size(), 2u);
  const auto& redundant = f.parser._packet_anomalies[0];
  EXPECT_EQ(redundant.kind, "redundant");
  EXPECT_EQ(redundant.key, "[animtationtype:X, delta: 1.2]");
  EXPECT_EQ(redundant.message, "⚠️ REDUNDANT ANIMATOR: Animator 1 parameters identical to current state.");
  const auto& duplicate = f.parser._packet_anomalies[1];
  EXPECT_EQ(duplicate.kind, "duplicate");
  EXPECT_EQ(duplicate.key, "DUPLICATE");
  EXPECT_EQ(duplicate.message, "⚠️ DUPLICATE ANIMATOR: Object 5 already has type X (ID:1)");
  // Every animator id in the packet is listed in arrival order, repeats included.
  EXPECT_EQ(f.parser._current_packet_animators, (std::vector<std::uint16_t>{1, 1, 2, 3}));
}

TEST(DrawCommands, UserTextureIsAcknowledged) {
  DrawFixture f;
  f.feed(w::user_texture(4, 0x80, 2, 128, 64));
  ASSERT_TRUE(f.scene.user_textures.count(4));
  const UserTexture& t = f.scene.user_textures.at(4);
  EXPECT_EQ(t.target, 2);
  EXPECT_EQ(t.w, 128);
  EXPECT_EQ(t.h, 64);
  // Flag 0x80 marks the texture transparent.
  EXPECT_TRUE(t.transparent);
  EXPECT_EQ(f.acks(), (std::vector<Bytes>{make_in_status_ack(OUT_OPCODE_USER_TEXTURE, ERROR_OK, 4)}));

  // Target 127 removes slot 4, and zero width keeps slot 9 from being created; both are still
  // acknowledged.
  f.feed({w::user_texture(4, 0, 127, 128, 64), w::user_texture(9, 0, 1, 0, 64)});
  EXPECT_TRUE(f.scene.user_textures.empty());
  EXPECT_EQ(f.acks(), (std::vector<Bytes>{make_in_status_ack(OUT_OPCODE_USER_TEXTURE, ERROR_OK, 4),
                                          make_in_status_ack(OUT_OPCODE_USER_TEXTURE, ERROR_OK, 9)}));

  // Replay applies it without a reply.
  EXPECT_TRUE(f.parser.replay_command(ByteView(w::user_texture(5, 0, 0, 8, 8))));
  EXPECT_TRUE(f.scene.user_textures.count(5));
  EXPECT_TRUE(f.acks().empty());
}

TEST(DrawCommands, LogLines) {
  struct Case {
    const char* name;
    Bytes cmd;
    std::string line;
  };
  const Case cases[] = {
      {"matrix, 3x3", w::set_matrix(kId, 0, 0x0024, {10.0f, 20.0f}),
       "CMD SET_MATRIX id=5 flags=0x00 used=0x0024 is4x4=0 map=row3 mat3=[1.0, 0.0, 10.0, 0.0, 1.0, 20.0, 0.0, 0.0, "
       "1.0]"},
      {"matrix, rounding", w::set_matrix(kId, MAT_FLAG_4x4, 0x3001, {0.123456f, 5.0f, 6.0f}),
       "CMD SET_MATRIX id=5 flags=0x01 used=0x3001 is4x4=1 map=col4 mat3=[0.1235, 0.0, 5.0, 0.0, 1.0, 6.0, 0.0, 0.0, "
       "1.0]"},
      {"gradient", w::set_grad(kId, 12.5, 0xFF0000FF, 45, 1),
       "🎨 DRAW: SET_GRAD id=5 size=12.50 c2=0xFF0000FF flags=0x01 angle=45.00 -> obj.grad=(12.5, 4278190335, 1, "
       "45.0)"},
      {"user texture", w::user_texture(3, 0x80, 127, 0, 0),
       "🧵 DRAW: USER_TEXTURE slot=3 flags=0x80 target=127 w=0 h=0"},
      {"missing object", w::set_xy(77, 0, 0), "DRAW: SET_XY id=77 ignored (object missing; requires ADD_OBJECT)"},
      {"vector", w::set_vec_sized(kId, 1, 2, 3, 0.5f, 2), "DRAW: SET_VEC id=5 type=2 vec=(1.00,2.00,3.00) sz=(0.5,2.0)"},
      {"geometry, cache path", w::set_geometry(kId, 3, {}), "DRAW: SET_GEOMETRY id=5 light=3 inline=0 (cache path)"},
      {"animator reset", w::set_animator(0xFFFF, 7, 0, 0, 0, 0, 0), "DRAW: RESET_ANIMATOR animator_id=7"},
      {"animator", w::set_animator(kId, 7, 1, 1, 6, 0.5f, 2),
       "⚡⚡⚡ START ANIMATOR obj=5 anim_id=7 type=X(1) flags=REPEAT|REPEAT_BACK(0x6) skip=1 delta=0.5000 "
       "limit=2.0000 | CURRENT_OBJ_VAL=RECT id=5"},
  };
  // Turns both log switches on and keeps their old values for restoring after the loop.
  const bool draw = LOG_DRAW.exchange(true), cmds = LOG_CMDS.exchange(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawFixture f;
    f.feed(w::add_object(OBJ_TYPE_RECT, kId));
    std::vector<std::string> lines;
    // Subscribed only around the command under test, so lines from ADD_OBJECT are not collected.
    const auto sub = subscribe_logs([&](const std::string& line) { lines.push_back(line); });
    f.feed(c.cmd);
    unsubscribe_logs(sub);
    bool found = false;
    for (const auto& line : lines) found = found || line.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << "expected: " << c.line;
  }
  LOG_DRAW = draw;
  LOG_CMDS = cmds;
}

// Commands with arbitrary field values aimed at objects that exist, so that every handler body
// runs (with all log switches on) on NaNs, huge counts, odd types and reserved ids.
TEST(DrawCommands, ArbitraryFieldValuesNeverThrowOrStall) {
  // Every log switch is turned on so the logging branches run too; exchange keeps each old value
  // for the restore at the end.
  const bool suppressed = SUPPRESS_LOGS.exchange(true), draw = LOG_DRAW.exchange(true),
             cmds = LOG_CMDS.exchange(true), anim = LOG_ANIMATION_ISSUE.exchange(true);
  // A fixed seed makes the 4000 rounds repeat exactly, so a failing round can be run again.
  std::mt19937 rng(2024);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = byte();
    return b;
  };
  // About one call in twenty gives ALL, one a reserved id from 0xFFF0 to 0xFFF4, one id 0, and the
  // rest ids 1 to 8, which exist.
  auto pick_id = [&]() -> int {
    const int r = static_cast<int>(rng() % 20);
    if (r == 0) return 0xFFFF;
    if (r == 1) return 0xFFF0 + static_cast<int>(rng() % 5);
    if (r == 2) return 0;
    return 1 + r % 8;
  };
  // Opcode and total length of each fixed-size command; for SET_XY, 1 opcode byte plus 2 each for
  // id, x and y make 7.
  const int fixed_ops[][2] = {{16, 6}, {17, 3}, {18, 7}, {19, 7}, {20, 6}, {23, 13},
                              {25, 10}, {26, 11}, {27, 12}, {28, 15}, {37, 8}};
  DrawFixture f;
  // Adds objects 1 to 8 with types 2 to 9.
  for (int id = 1; id <= 8; ++id) f.feed(w::add_object(1 + id % 16, id));
  for (int round = 0; round < 4000; ++round) {
    Bytes cmd;
    // Kinds 0 to 10 pick a fixed-size command, 11 points in either form, 12 text, 13 geometry, 14
    // matrix and 15 vector.
    const int kind = static_cast<int>(rng() % 16);
    if (kind < 11) {
      cmd = random_bytes(static_cast<std::size_t>(fixed_ops[kind][1]));
      cmd[0] = static_cast<std::uint8_t>(fixed_ops[kind][0]);
    } else if (kind == 11) {
      const int n = static_cast<int>(rng() % 40);
      // The point data is exactly four bytes per announced point, so the command length always
      // matches its count.
      cmd = rng() % 2 ? w::Writer(21).u16(0).u8(n).raw(random_bytes(4 * n))
                      : w::Writer(21).u16(0).u8(0xFF).u16(n).raw(random_bytes(4 * n));
    } else if (kind == 12) {
      const Bytes text = random_bytes(rng() % 256);
      cmd = w::Writer(22).u16(0).u8(byte()).u8(byte()).u8(byte()).u8(static_cast<int>(text.size())).raw(text);
    } else if (kind == 13) {
      Bytes data = random_bytes(rng() % 120);
      if (data.size() >= 4 && rng() % 2) data[1] = data[3] = 0;  // small counts that fit
      cmd = w::set_geometry(0, byte(), data);
    } else if (kind == 14) {
      const int flags = byte(), used = static_cast<int>(rng() & 0xFFFF);
      // The float count follows the used mask: all sixteen bits in 4x4 form, only the low nine in
      // 3x3 form.
      const unsigned mask = static_cast<unsigned>(used) & ((flags & MAT_FLAG_4x4) ? 0xFFFFu : 0x1FFu);
      cmd = w::Writer(30).u16(0).u8(flags).u16(used).raw(random_bytes(4 * static_cast<std::size_t>(std::popcount(mask))));
    } else {
      const int type = rng() % 2 ? 2 : byte();
      // Type 2 takes five floats, any other type three.
      cmd = w::Writer(31).u16(0).u8(type).raw(random_bytes(type == 2 ? 20 : 12));
    }
    // USER_TEXTURE has no object id; its bytes 1 and 2 are slot and flags, so they are left alone.
    if (cmd[0] != 37) {
      const int id = pick_id();
      cmd[1] = static_cast<std::uint8_t>(id & 0xFF);
      cmd[2] = static_cast<std::uint8_t>(id >> 8);
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << " cmd " << to_hex(cmd, 24));
    ASSERT_NO_THROW(f.feed(cmd));
    // An empty buffer after each command shows every command was consumed in full and none waits
    // for more bytes.
    ASSERT_TRUE(f.parser.buf.empty());
    // Replies are dropped so they do not pile up over the rounds.
    f.parser.take_replies();
    // Objects are re-added every 500 rounds because random removals, including ALL, may have taken
    // them away.
    if (round % 500 == 0)
      for (int id = 1; id <= 8; ++id) f.feed(w::add_object(1 + id % 16, id));
  }
  SUPPRESS_LOGS = suppressed;
  LOG_DRAW = draw;
  LOG_CMDS = cmds;
  LOG_ANIMATION_ISSUE = anim;
  ASSERT_FALSE(f.scene.order.empty());
  // After all rounds the screen root still heads the main list and every offscreen root heads its
  // own list.
  EXPECT_EQ(f.scene.order.front(), DRAW_OBJ_ID_ROOT_SCREEN);
  for (const auto& [root, list] : f.scene.offscreen_orders) EXPECT_EQ(list.front(), root);
}
