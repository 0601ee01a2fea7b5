#pragma once
// The control interface: dashboard page and files, /status, the log stream, device controls,
// settings, and the cache folder tools.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace neskws {

class AppState;
class Router;
struct HttpRequest;

void register_control_interface(Router& router, AppState& state);

void register_device_routes(Router& router, AppState& state);
void register_settings_routes(Router& router, AppState& state);
void register_page_routes(Router& router, AppState& state);
void register_status_route(Router& router, AppState& state);
void register_asset_routes(Router& router, AppState& state);
void register_view_logs(Router& router, AppState& state);

// What the session recorder reports: whether it records, and the latest log file's name.
bool recording_active();
std::optional<std::string> active_log_name();

inline constexpr int DEFAULT_HOST_PORT = 8765;
// (host, port) from the Host header, split at the first colon; "127.0.0.1:8765" without one; port
// 8765 when there is no colon or the part after it is not a port number.
std::pair<std::string, int> _host_port_from_request(const HttpRequest& request);

inline constexpr std::string_view RELEASE_PLACEHOLDER = "<!--__SIM_RELEASE_PLACEHOLDER__-->";
// The page with its first release placeholder replaced by the release flag's script.
std::string render_dashboard_page(std::string page, bool release_ui);

// The regular file a /asset/new-design/ request names, after following links, or nothing when it
// is missing or lies outside the folder (the folder itself and sub-folders included).
std::optional<std::filesystem::path> resolve_inside_folder(const std::filesystem::path& folder,
                                                           std::string_view relative);
// Media type from the file name's extension; "application/octet-stream" when unknown.
std::string media_type_for(const std::filesystem::path& file);

// Text that is valid UTF-8: each byte that is not part of a valid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace neskws
