// Route templates and matching, without sockets.
#include <gtest/gtest.h>

#include "server/router.h"
#include "server/url.h"

namespace neskws {
namespace {

// A fixed handler for tests where only the choice of route matters.
HttpResponse ok(const HttpRequest&) { return text_response(200, "ok"); }

// Matching is exact, so a trailing slash, a longer segment, a missing segment or an empty
// parameter all fail. The path is split on slashes before decoding, so %2F puts a slash inside one
// parameter instead of adding a segment. A :path parameter takes the rest of the path, slashes
// included, and may be empty, but the slash before it is required. A literal pattern compares
// against the raw path, so "/a%20b" matches itself.
TEST(PathTemplate, MatchesAndDecodesParameters) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    PathParams params;
  };
  const Case cases[] = {
      {"/status", "/status", true, {}},
      {"/status", "/status/", false, {}},
      {"/status", "/statuses", false, {}},
      {"/", "/", true, {}},
      {"/texture/{slot}/{digest}", "/texture/4/ab12", true, {{"slot", "4"}, {"digest", "ab12"}}},
      {"/texture/{slot}/{digest}", "/texture/4", false, {}},
      {"/texture/{slot}/{digest}", "/texture/4/", false, {}},  // an empty parameter does not match
      {"/texture/{slot}/{digest}", "/texture/4/ab/cd", false, {}},
      {"/text/{font_slot}", "/text/a%20b", true, {{"font_slot", "a b"}}},
      {"/text/{font_slot}", "/text/a%2Fb", true, {{"font_slot", "a/b"}}},  // decoded after splitting
      {"/asset/new-design/{asset_path:path}", "/asset/new-design/img/a%20b.png", true,
       {{"asset_path", "img/a b.png"}}},
      {"/asset/new-design/{asset_path:path}", "/asset/new-design/", true, {{"asset_path", ""}}},
      {"/asset/new-design/{asset_path:path}", "/asset/new-design", false, {}},
      {"/a%20b", "/a%20b", true, {}},
      {"/status", "status", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
    PathParams params;
    // Params are compared only after a match; after a failed match their contents are not checked.
    EXPECT_EQ(match_path_template(compile_path_template(c.pattern), c.path, params), c.matches);
    if (c.matches) {
      EXPECT_EQ(params, c.params);
    }
  }
}

// Each of these is refused as a template: no leading slash, empty, an unclosed brace, an empty
// name, a converter other than path, a path parameter followed by more segments, and a parameter
// mixed with literal text in one segment.
TEST(PathTemplate, RefusesMalformedTemplates) {
  for (const char* pattern : {"status", "", "/a/{x", "/a/{}", "/a/{x:int}", "/a/{p:path}/b", "/a/x{y}"}) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(compile_path_template(pattern), std::invalid_argument);
  }
}

TEST(Router, RefusesDeclaredPathParameterMissingFromTemplate) {
  Router router;
  // The check runs at registration, so a path spec that names no parameter of the template fails
  // at startup and never reaches a request.
  EXPECT_THROW(router.get("/texture/{slot}", {in_path("digest", ParamType::String)}, ok), std::invalid_argument);
}

// The first registered route that matches wins, HEAD falls back to the GET route, and a path with
// no route for the method reports its methods in allow. A path that no route matches leaves allow
// empty, which is what separates a 405 answer from a 404.
TEST(Router, PicksRouteByMethodWithHeadFallbackAnd405) {
  Router router;
  router.get("/mic_gain", ok);
  router.post("/mic_gain", ok);
  router.post("/clear", ok);
  router.get("/items/{id}", ok);
  router.get("/items/special", ok);  // registered later: the template above wins

  auto get = router.match("GET", "/mic_gain");
  ASSERT_NE(get.route, nullptr);
  EXPECT_EQ(get.route->method, "GET");
  EXPECT_EQ(router.match("POST", "/mic_gain").route->method, "POST");

  // HEAD is served by the GET route itself, so method reads "GET".
  auto head = router.match("HEAD", "/mic_gain");
  ASSERT_NE(head.route, nullptr);
  EXPECT_EQ(head.route->method, "GET");

  auto wrong = router.match("GET", "/clear");
  EXPECT_EQ(wrong.route, nullptr);
  EXPECT_EQ(wrong.allow, "POST");

  auto missing = router.match("GET", "/nothing");
  EXPECT_EQ(missing.route, nullptr);
  EXPECT_TRUE(missing.allow.empty());

  // "/items/special" is caught by the earlier template with id = "special"; the later literal
  // route is never reached.
  auto first = router.match("GET", "/items/special");
  ASSERT_NE(first.route, nullptr);
  EXPECT_EQ(first.route->pattern, "/items/{id}");
  EXPECT_EQ(first.path_params.at("id"), "special");
}

TEST(Url, DecodesQueriesAndKeepsMalformedEscapes) {
  // Malformed escapes (%zz, and %4 cut off at the end) are copied through unchanged instead of
  // failing the decode.
  EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // Plus becomes a space only when the second argument asks for it, as in query strings.
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  const QueryParams expected = {{"t", "Hi there"}, {"s", "2"}, {"flag", ""}, {"k=v", "x=y"}};
  // In the query, plus is a space, an empty pair between && is skipped, a repeated key keeps its
  // last value (s=2), and a key without '=' gets "". The pair splits at its first '=' before
  // decoding, so "k%3Dv=x=y" gives key "k=v" and value "x=y".
  EXPECT_EQ(parse_query("t=Hi+there&s=1&&flag&s=2&k%3Dv=x=y"), expected);
}

}  // namespace
}  // namespace neskws
