// Parameter conversion and the 400/422 answers produced before a handler runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/params.h"

namespace neskws {
namespace {

using nlohmann::json;

// Int text may carry surrounding spaces and one leading plus sign; a second sign, a fraction,
// letters or an empty string are refused. 9223372036854775808 is one past the largest int64, so it
// is refused rather than wrapped. Float refuses nan, inf and trailing junk. Bool words match
// regardless of case ("TRUE", "No"), and String keeps the text unchanged.
TEST(Params, CoercesTextByDeclaredType) {
  struct Case {
    const char* text;
    ParamType type;
    std::optional<ParamValue> expected;
  };
  const Case cases[] = {
      {"42", ParamType::Int, std::int64_t{42}},
      {" -7 ", ParamType::Int, std::int64_t{-7}},
      {"+3", ParamType::Int, std::int64_t{3}},
      {"4294967295", ParamType::Int, std::int64_t{4294967295}},
      {"9223372036854775808", ParamType::Int, std::nullopt},  // overflows int64
      {"1.5", ParamType::Int, std::nullopt},
      {"abc", ParamType::Int, std::nullopt},
      {"", ParamType::Int, std::nullopt},
      {"+-3", ParamType::Int, std::nullopt},
      {"1.5", ParamType::Float, 1.5},
      {"2", ParamType::Float, 2.0},
      {"1e3", ParamType::Float, 1000.0},
      {"nan", ParamType::Float, std::nullopt},
      {"inf", ParamType::Float, std::nullopt},
      {"1.5x", ParamType::Float, std::nullopt},
      {"TRUE", ParamType::Bool, true},
      {"on", ParamType::Bool, true},
      {"0", ParamType::Bool, false},
      {"No", ParamType::Bool, false},
      {"maybe", ParamType::Bool, std::nullopt},
      {"anything at all", ParamType::String, std::string("anything at all")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both the engaged state and the variant alternative must match, so a Float case must expect a
    // double (2.0) and never an integer 2.
    EXPECT_EQ(coerce_text(c.text, c.type), c.expected);
  }
}

// JSON values convert more loosely than text in one direction only: Int takes a whole-valued
// double (5.0) or a numeric string ("12"), but String refuses a number. Booleans are not integers,
// and both the uint64 maximum and 1e300 lie outside int64, so all three are refused. Bool takes 0
// but refuses 2.
TEST(Params, CoercesJsonByDeclaredType) {
  struct Case {
    json value;
    ParamType type;
    std::optional<ParamValue> expected;
  };
  const Case cases[] = {
      {5, ParamType::Int, std::int64_t{5}},
      {5.0, ParamType::Int, std::int64_t{5}},
      {5.5, ParamType::Int, std::nullopt},
      {"12", ParamType::Int, std::int64_t{12}},
      {true, ParamType::Int, std::nullopt},
      {18446744073709551615ull, ParamType::Int, std::nullopt},
      {1e300, ParamType::Int, std::nullopt},
      {3, ParamType::Float, 3.0},
      {"0.25", ParamType::Float, 0.25},
      {json::array(), ParamType::Float, std::nullopt},
      {true, ParamType::Bool, true},
      {0, ParamType::Bool, false},
      {2, ParamType::Bool, std::nullopt},
      {"yes", ParamType::Bool, true},
      {"text", ParamType::String, std::string("text")},
      {7, ParamType::String, std::nullopt},
  };
  for (const Case& c : cases) {
    // The dumped JSON names the failing case in the assertion output.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(coerce_json(c.value, c.type), c.expected);
  }
}

// A spec's position in the list decides which source wins when one name is declared twice. Here
// "direction" is declared in the body before the query, so the body's -1 is stored and the query's
// 1 is ignored.
TEST(Params, StoresTypedValuesAndPrefersFirstDeclaredSource) {
  HttpRequest request;
  request.path_params = {{"slot", "4"}};
  request.query = {{"s", "1.5"}, {"direction", "1"}};
  request.body = R"({"direction": -1, "enabled": "true", "ids": [1, 2]})";
  const std::vector<ParamSpec> specs = {
      in_path("slot", ParamType::Int),
      in_query("s", ParamType::Float),
      in_query("a", ParamType::Int, Presence::Optional),
      in_body("direction", ParamType::Int, Presence::Optional),
      in_query("direction", ParamType::Int, Presence::Optional),
      in_body("enabled", ParamType::Bool),
      in_body("ids", ParamType::Any),
  };
  // No value means no refusal was produced and the typed arguments now sit on the request.
  EXPECT_FALSE(prepare_params(specs, request).has_value());
  EXPECT_EQ(request.arg_int("slot"), 4);
  EXPECT_DOUBLE_EQ(request.arg_float("s"), 1.5);
  // An absent optional parameter is not stored at all, so has_arg is false and a caller-given
  // default (9 on the next line) is returned instead.
  EXPECT_FALSE(request.has_arg("a"));
  EXPECT_EQ(request.arg_int("a", 9), 9);
  EXPECT_EQ(request.arg_int("direction"), -1);
  // The JSON string "true" is converted to a real bool.
  EXPECT_TRUE(request.arg_bool("enabled"));
  // Any declared body field makes the body parse into request.json, which keeps the raw values
  // such as the "ids" array.
  ASSERT_NE(request.json, nullptr);
  EXPECT_EQ((*request.json)["ids"], json({1, 2}));
}

// Checking goes on after the first failure: all five problems come back in declaration order, each
// with loc as [source, name]. A JSON null for a required Bool is reported as well, while the
// absent optional "name" is not.
TEST(Params, ReportsEveryProblemAs422) {
  HttpRequest request;
  request.path_params = {{"slot", "four"}};
  request.query = {{"s", "big"}};
  request.body = R"({"level": "high", "charging": null})";
  const std::vector<ParamSpec> specs = {
      in_path("slot", ParamType::Int),         in_query("s", ParamType::Float), in_query("t", ParamType::String),
      in_body("level", ParamType::Int),        in_body("charging", ParamType::Bool),
      in_body("name", ParamType::String, Presence::Optional),
  };
  // The refusal is the finished HTTP answer, so a handler is never run for this request.
  auto refused = prepare_params(specs, request);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(refused->content_type, "application/json");
  // The body is a JSON object whose "detail" member is an array with one entry per problem.
  const json detail = json::parse(refused->body)["detail"];
  ASSERT_EQ(detail.size(), 5u);
  EXPECT_EQ(detail[0]["loc"], json::array({"path", "slot"}));
  EXPECT_EQ(detail[0]["type"], "type_error.integer");
  EXPECT_EQ(detail[1]["loc"], json::array({"query", "s"}));
  EXPECT_EQ(detail[2]["loc"], json::array({"query", "t"}));
  // A required parameter that is missing entirely is worded as "field required" rather than as a
  // type error.
  EXPECT_EQ(detail[2]["msg"], "field required");
  EXPECT_EQ(detail[3]["loc"], json::array({"body", "level"}));
  EXPECT_EQ(detail[4]["loc"], json::array({"body", "charging"}));
}

// Text that is not JSON at all (truncated or plain words) gives 400. Valid JSON that is not an
// object gives 422, and so does an empty or blank body, because it counts as no body and the
// required field is then missing. In the table, 0 stands for a request that was accepted.
TEST(Params, RefusesBadBodies) {
  struct Case {
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"{\"level\": ", 400},   // truncated
      {"not json", 400},
      {"[1, 2]", 422},        // valid JSON but not an object
      {"", 422},              // empty body: the required field is missing
      {"  ", 422},
      {"{\"level\": 3}", 0},  // accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpRequest request;
    request.body = c.body;
    auto refused = prepare_params({in_body("level", ParamType::Int)}, request);
    // Turns "no refusal" into 0 so that one comparison covers the accepted case as well.
    EXPECT_EQ(refused ? refused->status : 0, c.status);
    if (refused && c.status == 400) {
      const json doc = json::parse(refused->body);
      // A 400 detail is a plain string rather than the per-field array used for 422.
      EXPECT_NE(doc["detail"].get<std::string>().find("Malformed JSON body"), std::string::npos);
    }
  }
}

// Without body specs the body is never parsed, so text that is not JSON is no reason to refuse and
// request.json stays null.
TEST(Params, BodyIsLeftAloneWithoutBodyFields) {
  HttpRequest request;
  request.body = "not json";
  EXPECT_FALSE(prepare_params({}, request).has_value());
  EXPECT_EQ(request.json, nullptr);
}

}  // namespace
}  // namespace neskws
