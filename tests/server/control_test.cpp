// Pure pieces of the control interface and the settings file, without sockets.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "server/app_state.h"
#include "server/control_routes.h"
#include "server/device_sim.h"
#include "server/http_types.h"
#include "server/sim_settings.h"
#include "server/sim_settings_json.h"

namespace neskws {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Makes a fresh temporary folder whose name ends in the process id, so two runs of this binary at
// once never share one, and can make it the working folder; the settings tests rely on that
// because they use the relative path cache/simulator_settings.json.
class ScopedDir {
 public:
  explicit ScopedDir(const std::string& name, bool enter = false)
      : old_(fs::current_path()), dir_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    // Clears anything left under the same name by an earlier process with the same id, so every
    // test starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (enter) fs::current_path(dir_);
  }
  // Uses the error_code overloads so a failure during cleanup never throws out of a destructor.
  ~ScopedDir() {
    std::error_code ec;
    // Goes back to the old working folder first, because the folder about to be removed may be the
    // current one.
    fs::current_path(old_, ec);
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path old_, dir_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Binary mode writes the text byte for byte with no newline translation, which the exact file
  // comparisons below depend on.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// These cases fix the curve's points and its edges. At gain 120 it gives 54 at 0 lux and 215 at
// 10000 lux, and 25000 lux also gives 215, so lux saturates at 10000. Negative or NaN lux reads as
// 0. A NaN gain gives 175 at 1000 lux, the same as gain 120. A gain of -3 gives 1, the same as
// gain 0. Gain 400 at 0 lux gives 115.
TEST(AutoBrightness, CurveMatchesKnownPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double lux, gain;
    int want;
  };
  const Case cases[] = {{0, 120, 54},    {150, 120, 142}, {1000, 120, 175}, {10000, 120, 215}, {10000, 0, 95},
                        {0, 10, 4},      {0, 30, 14},     {0, 0, 1},        {10000, 255, 255}, {25000, 120, 215},
                        {-5, 120, 54},   {nan, 120, 54},  {1000, nan, 175}, {0, 400, 115},     {0, -3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lux << " lux, gain " << c.gain);
    EXPECT_EQ(_compute_auto_brightness_from_ambient(c.lux, c.gain), c.want);
  }
}

TEST(FirmwareVersion, NormalisesTheMajorNumber) {
  struct Case {
    const char* text;
    const char* major;  // nullptr: refused with `error`
    const char* error;
  };
  // Surrounding spaces are trimmed, and anything after the first '.' or '_' is ignored. Leading
  // zeros are dropped from major_text. A number too large for an int is reported as out of range,
  // not as a parse error. A sign, a prefix or an inner space makes the text non-numeric.
  const Case cases[] = {
      {"36", "36", ""},
      {"36.1.2.3", "36", ""},
      {"  36_7 ", "36", ""},
      {"036", "36", ""},
      {"34", "34", ""},
      {"255", "255", ""},
      {"34.9", "34", ""},
      {"", nullptr, "empty version"},
      {"   ", nullptr, "empty version"},
      {"33", nullptr, "major out of range (34..255)"},
      {"256", nullptr, "major out of range (34..255)"},
      {"99999999999999999999999", nullptr, "major out of range (34..255)"},
      {"v36", nullptr, "major must be an integer (e.g. 34)"},
      {"-36", nullptr, "major must be an integer (e.g. 34)"},
      {".36", nullptr, "major must be an integer (e.g. 34)"},
      {"3 6", nullptr, "major must be an integer (e.g. 34)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    const FwVersionParse r = _normalize_fw_version_str(c.text);
    if (c.major) {
      ASSERT_TRUE(r.version) << r.error;
      EXPECT_EQ(r.version->major_text, c.major);
      // The text form and the numeric form of the major number must agree.
      EXPECT_EQ(r.version->major, std::stoi(c.major));
    } else {
      EXPECT_FALSE(r.version);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST(HostPort, SplitAtTheFirstColon) {
  struct Case {
    const char* header;  // nullptr: no Host header
    const char* host;
    int port;
  };
  // Any port that is missing, empty, not a number or above 65535 falls back to 8765. The host is
  // what comes before the first colon, so "a:1:2" has port text "1:2", which is not a number.
  // "0080" still parses as 80.
  const Case cases[] = {{nullptr, "127.0.0.1", 8765},        {"192.168.1.5:9000", "192.168.1.5", 9000},
                        {"example.local", "example.local", 8765}, {"host:abc", "host", 8765},
                        {"host:", "host", 8765},               {"host:99999", "host", 8765},
                        {"a:1:2", "a", 8765},                  {"host:0080", "host", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    HttpRequest request;
    // For the nullptr cases the header is left out entirely, which gives host 127.0.0.1.
    if (c.header) request.headers.emplace("Host", c.header);
    const auto [host, port] = _host_port_from_request(request);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(DashboardPage, ReleaseFlagReplacesTheFirstPlaceholderOnly) {
  // The page has two identical markers, so the expected text shows that only the first one becomes
  // the script and the second stays as it was.
  const std::string page = "<head><!--__SIM_RELEASE_PLACEHOLDER__--></head><!--__SIM_RELEASE_PLACEHOLDER__-->";
  EXPECT_EQ(render_dashboard_page(page, true),
            "<head><script>window.__SIM_UI_RELEASE__=true;</script></head><!--__SIM_RELEASE_PLACEHOLDER__-->");
  EXPECT_EQ(render_dashboard_page(page, false),
            "<head><script>window.__SIM_UI_RELEASE__=false;</script></head><!--__SIM_RELEASE_PLACEHOLDER__-->");
  EXPECT_EQ(render_dashboard_page("<p>no marker</p>", true), "<p>no marker</p>");
}

// Builds a folder next to a file outside it and a sibling folder whose name shares a prefix with
// it, so a plain string-prefix check would wrongly accept that sibling. It also adds links that
// point outside, links that point inside, and a directory link up to the root. Only paths that
// resolve to regular files inside the folder, after links are followed, may be returned.
TEST(AssetFolder, OnlyRegularFilesInsideTheFolderAfterFollowingLinks) {
  ScopedDir dir("visorlab-asset-folder");
  const fs::path root = dir.path() / "assets";
  const fs::path folder = root / "new-design";
  write_file(folder / "js" / "main.js", "export {};");
  write_file(folder / "css" / "dashboard.css", "body{}");
  write_file(root / "secret.txt", "outside");
  write_file(root / "new-design2" / "x.js", "sibling folder with a common prefix");
  fs::create_symlink(root / "secret.txt", folder / "link-out.txt");
  fs::create_symlink(folder / "js" / "main.js", folder / "link-in.js");
  fs::create_directory_symlink(root, folder / "up");

  struct Case {
    const char* relative;
    const char* want;  // path below the folder, or nullptr for refused
  };
  const Case cases[] = {
      {"js/main.js", "js/main.js"},
      {"css/../js/main.js", "js/main.js"},
      {"link-in.js", "js/main.js"},
      {"", nullptr},
      {".", nullptr},
      {"js", nullptr},
      {"js/", nullptr},
      {"../secret.txt", nullptr},
      {"../new-design2/x.js", nullptr},
      {"js/../../secret.txt", nullptr},
      {"link-out.txt", nullptr},
      {"up/secret.txt", nullptr},
      {"missing.js", nullptr},
      {"/etc/hostname", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto got = resolve_inside_folder(folder, c.relative);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, fs::canonical(folder / c.want));
    } else {
      // gtest builds the streamed message only when the check fails, so got->string() is evaluated
      // only when got holds a path.
      EXPECT_FALSE(got) << got->string();
    }
  }
  // Fifteen characters with an embedded NUL: the part before it names a real file, yet the whole
  // name is refused.
  EXPECT_FALSE(resolve_inside_folder(folder, std::string_view("js/main.js\0.png", 15)));
  EXPECT_FALSE(resolve_inside_folder(dir.path() / "no-such-folder", "js/main.js"));
}

TEST(AssetFolder, MediaTypesFromExtensions) {
  // "mod.MJS" shows that extensions are matched without regard to case. An unknown extension or no
  // extension gives application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"main.js", "text/javascript"}, {"mod.MJS", "text/javascript"}, {"a.css", "text/css"},
      {"i.svg", "image/svg+xml"},     {"i.png", "image/png"},         {"v.mp4", "video/mp4"},
      {"data.bin", "application/octet-stream"}, {"README", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type_for(name), type) << name;
}

TEST(LogText, InvalidUtf8BecomesReplacementCharacters) {
  // Each invalid or cut byte becomes U+FFFD, written as EF BF BD. The two-byte cut E2 82 gives two
  // of them and the three-byte surrogate gives three. The NUL case gives its length of 10
  // explicitly so the byte after the NUL is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul \0 kept", 10), std::string("nul \0 kept", 10)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(valid_utf8(in), want);
}

// Scene fields the settings file can set, back at their defaults.
void reset_settings_fields(Scene& sc) {
  // The caller must hold the scene lock. Only the major part of the version is a settings field,
  // and the other three parts stay 32, 0, 0.
  sc.report_fw_version = {35, 32, 0, 0};
  sc.fail_ota = false;
  sc.brightness = 150;
  sc.ambient_lux = 150.0;
  sc.battery_level = 100;
  sc.battery_charging = false;
  sc.clipping_enabled = true;
  sc.mic_gain = 1.0;
}

TEST(SettingsFile, AppliesUsableValuesAndSkipsTheRest) {
  struct Expect {
    // These defaults equal what reset_settings_fields sets, so a case written as {} expects every
    // field untouched, except that clipping ends up true.
    int fw = 35;
    bool fail_ota = false;
    int brightness = 150;
    double lux = 150.0;
    int battery = 100;
    bool charging = false;
    bool clipping = true;
    double mic = 1.0;
  };
  struct Case {
    const char* file;
    bool clipping_before;
    Expect want;
  };
  // Clamping: brightness 999 becomes 255, lux 25000 becomes 10000, battery -4 becomes 0 and mic
  // gain 9 becomes 6.0. Battery 55.9 is truncated to 55. In the wrong-type case, fwVersion "300"
  // is skipped as out of range, while battery_charging given as the number 1 is still taken as
  // true.
  const Case cases[] = {
      {R"({"fwVersion": "40", "failOta": true, "brightness": 90, "ambientLux": 1000.5, "battery_level": 42,
           "battery_charging": true, "clippingEnabled": false, "micGain": 2.5})",
       true, {40, true, 90, 1000.5, 42, true, false, 2.5}},
      // Clamped to their ranges; texts that read as numbers count.
      {R"({"brightness": 999, "ambientLux": 25000, "battery_level": -4, "micGain": 9, "fwVersion": " 041.2 "})", true,
       {41, false, 255, 10000.0, 0, false, true, 6.0}},
      {R"({"brightness": "77", "ambientLux": "12.5", "battery_level": 55.9})", true,
       {35, false, 77, 12.5, 55, false, true, 1.0}},
      // Wrong types are skipped one by one; clipping given as a text keeps the scene's value.
      {R"({"fwVersion": "300", "failOta": "yes", "brightness": "bright", "ambientLux": [1], "battery_level": {},
           "clippingEnabled": "off", "micGain": null, "battery_charging": 1})",
       false, {35, false, 150, 150.0, 100, true, false, 1.0}},
      // A missing clipping key turns clipping on.
      {R"({})", false, {}},
      // A list or broken JSON counts as empty.
      {R"([1, 2, 3])", false, {}},
      {R"({"brightness": 90)", false, {}},
  };
  // Enters the folder so the relative settings path written below is the one the loader reads.
  ScopedDir dir("visorlab-settings-apply", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_file("cache/simulator_settings.json", c.file);
    // STATE is shared by every test in the process, so the scene is changed only under its lock.
    Scene& sc = STATE.scene;
    {
      SceneLock guard(sc.lock);
      reset_settings_fields(sc);
      sc.clipping_enabled = c.clipping_before;
    }
    // The guard's scope has ended here, so the test does not hold sc.lock while loading runs.
    load_and_apply_sim_settings(STATE);
    SceneLock guard(sc.lock);
    EXPECT_EQ(sc.report_fw_version, (std::array<int, 4>{c.want.fw, 32, 0, 0}));
    EXPECT_EQ(sc.fail_ota, c.want.fail_ota);
    EXPECT_EQ(sc.brightness, c.want.brightness);
    EXPECT_DOUBLE_EQ(sc.ambient_lux, c.want.lux);
    EXPECT_EQ(sc.battery_level, c.want.battery);
    EXPECT_EQ(sc.battery_charging, c.want.charging);
    EXPECT_EQ(sc.clipping_enabled, c.want.clipping);
    EXPECT_DOUBLE_EQ(sc.mic_gain, c.want.mic);
  }
  // Puts the shared scene back to its defaults so later tests do not see this test's last case.
  SceneLock guard(STATE.scene.lock);
  reset_settings_fields(STATE.scene);
}

TEST(SettingsFile, WritesSortedIndentedAndLeavesNoTemporaryFile) {
  ScopedDir dir("visorlab-settings-write", true);
  // The folder is created on first use.
  save_sim_setting_int("brightness", 80);
  save_sim_setting_bool("clippingEnabled", false);
  save_sim_setting_float("ambientLux", 12.5);
  // Keys come out sorted whatever order they were saved in, indented by two spaces, with a closing
  // newline.
  EXPECT_EQ(read_file("cache/simulator_settings.json"),
            "{\n  \"ambientLux\": 12.5,\n  \"brightness\": 80,\n  \"clippingEnabled\": false\n}\n");
  EXPECT_FALSE(fs::exists("cache/simulator_settings.json.tmp"));

  // A file that is not an object is replaced rather than merged into.
  write_file("cache/simulator_settings.json", "[1]");
  save_sim_setting_int("battery_level", 5);
  // The old "[1]" content is gone and only the new key remains.
  EXPECT_EQ(_load_sim_settings(), json({{"battery_level", 5}}));
}

TEST(SettingsFile, FailedWriteKeepsTheOldFileAndTheVersionInForce) {
  ScopedDir dir("visorlab-settings-unwritable", true);
  write_file("cache/simulator_settings.json", R"({"fwVersion": "35"})");
  // A folder where the temporary file should go makes the write fail, for root too.
  fs::create_directories("cache/simulator_settings.json.tmp");
  const auto [ok, message] = set_reported_fw_version(STATE, "37");
  EXPECT_FALSE(ok);
  // rfind with start position 0 is a starts-with check.
  EXPECT_EQ(message.rfind("Applied but failed to persist: ", 0), 0u) << message;
  EXPECT_EQ(read_file("cache/simulator_settings.json"), R"({"fwVersion": "35"})");
  SceneLock guard(STATE.scene.lock);
  // The new version took effect in the scene even though saving it failed, so the scene is reset
  // below for later tests.
  EXPECT_EQ(STATE.scene.report_fw_version[0], 37);
  STATE.scene.report_fw_version = {35, 32, 0, 0};
}

TEST(SettingsFile, FirmwareVersionIsStoredNormalisedAndRefusalsChangeNothing) {
  ScopedDir dir("visorlab-settings-fw", true);
  // " 036.1 " is stored as "36". The second element of the returned pair is the normalised text on
  // success and the error message on refusal.
  EXPECT_EQ(set_reported_fw_version(STATE, " 036.1 "), std::make_pair(true, std::string("36")));
  EXPECT_EQ(_load_sim_settings().value("fwVersion", ""), "36");
  EXPECT_EQ(set_reported_fw_version(STATE, "33"),
            std::make_pair(false, std::string("Invalid version: major out of range (34..255)")));
  // The refusal left the stored value as it was.
  EXPECT_EQ(_load_sim_settings().value("fwVersion", ""), "36");
  SceneLock guard(STATE.scene.lock);
  EXPECT_EQ(STATE.scene.report_fw_version, (std::array<int, 4>{36, 32, 0, 0}));
  STATE.scene.report_fw_version = {35, 32, 0, 0};
}

}  // namespace
}  // namespace neskws
