#pragma once
// Route table: method + path template -> handler, with declared parameter types.
// Templates: "/texture/{slot}/{digest}"; a last segment "{name:path}" takes the rest of the path,
// slashes included. Routes are tried in registration order; register them all before the server starts.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.h"
#include "server/params.h"
#include "server/ws_connection.h"

namespace neskws {

// Runs on a worker thread. Throw HttpError for a deliberate error answer; any other exception is a 500.
using SyncHandler = std::function<HttpResponse(const HttpRequest&)>;
// Delivers the answer; call it once, from any thread. Further calls are ignored; dropping every
// copy without calling it answers 500.
using Respond = std::function<void(HttpResponse)>;
// Runs on the event loop and must not block it; `request` stays valid until `respond` is called.
using AsyncHandler = std::function<void(const HttpRequest& request, Respond respond)>;

// Adapts a quick handler to run on the event loop instead of a worker (routes that only touch
// loop-owned state).
AsyncHandler run_on_loop(SyncHandler handler);

struct PathSegment {
  enum class Kind { Literal, Param, Rest };
  Kind kind = Kind::Literal;
  std::string text;  // literal text, or the parameter's name
};

// Throws std::invalid_argument for a template that does not start with '/', has an unclosed brace,
// an unknown converter, or a "{name:path}" that is not the last segment.
std::vector<PathSegment> compile_path_template(std::string_view pattern);
// Matches a raw (percent-encoded) path; decoded parameter values go to `params`.
bool match_path_template(const std::vector<PathSegment>& segments, std::string_view raw_path, PathParams& params);

struct Route {
  std::string method;
  std::string pattern;
  std::vector<PathSegment> segments;
  std::vector<ParamSpec> params;
  SyncHandler sync;    // exactly one of sync / async is set
  AsyncHandler async;
};

struct WsRoute {
  std::string pattern;
  std::vector<PathSegment> segments;
  WsHandlerFactory factory;
};

class Router {
 public:
  struct Match {
    const Route* route = nullptr;
    PathParams path_params;
    std::string allow;  // when the path matched only under other methods: "GET, POST" (405)
  };

  void add(std::string method, std::string pattern, std::vector<ParamSpec> params, SyncHandler handler);
  void add_async(std::string method, std::string pattern, std::vector<ParamSpec> params, AsyncHandler handler);

  void get(std::string pattern, SyncHandler handler) { add("GET", std::move(pattern), {}, std::move(handler)); }
  void get(std::string pattern, std::vector<ParamSpec> params, SyncHandler handler) {
    add("GET", std::move(pattern), std::move(params), std::move(handler));
  }
  void post(std::string pattern, SyncHandler handler) { add("POST", std::move(pattern), {}, std::move(handler)); }
  void post(std::string pattern, std::vector<ParamSpec> params, SyncHandler handler) {
    add("POST", std::move(pattern), std::move(params), std::move(handler));
  }
  void get_async(std::string pattern, std::vector<ParamSpec> params, AsyncHandler handler) {
    add_async("GET", std::move(pattern), std::move(params), std::move(handler));
  }
  void post_async(std::string pattern, std::vector<ParamSpec> params, AsyncHandler handler) {
    add_async("POST", std::move(pattern), std::move(params), std::move(handler));
  }

  void websocket(std::string pattern, WsHandlerFactory factory);
  void websocket(std::string pattern, WsCallbacks callbacks) {
    websocket(std::move(pattern), make_ws_factory(std::move(callbacks)));
  }

  // HEAD falls back to the GET route of the same path.
  Match match(std::string_view method, std::string_view raw_path) const;
  const WsRoute* match_websocket(std::string_view raw_path, PathParams& params) const;

 private:
  void check_path_params(const Route& route) const;

  std::vector<Route> routes_;
  std::vector<WsRoute> ws_routes_;
};

}  // namespace neskws
