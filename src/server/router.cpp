/*
 * Compiles route templates into segment lists once, at registration, and matches raw request paths
 * against those lists at request time. Registration runs compile_path_template, and for HTTP
 * routes also check_path_params, so a malformed template or an undeclared path parameter throws
 * before any request arrives. Router::match walks routes_ in registration order, calling
 * match_path_template, which fills PathParams as it goes. It returns the first route whose method
 * matches, or a GET route standing in for HEAD, or the Allow list of methods that matched the
 * path.
 */
#include "server/router.h"

#include <stdexcept>

#include "server/url.h"

namespace neskws {
namespace {

// Splits "/a/b/c" into "a", "b", "c"; an empty path and "/" both give one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    // npos as the substr length takes the rest of the path, so the last piece is pushed before the
    // loop ends; "/a/" gives "a" and then an empty piece.
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

PathSegment compile_segment(std::string_view piece, std::string_view pattern) {
  // Braces are the only parameter marker. A literal is stored percent-decoded because
  // match_path_template decodes each path piece before comparing.
  if (piece.find_first_of("{}") == std::string_view::npos) {
    return {PathSegment::Kind::Literal, percent_decode(piece)};
  }
  // Rejects "{}", "a{b}" and "{x" alike: the braces must wrap the whole piece around at least one
  // character.
  if (piece.size() < 3 || piece.front() != '{' || piece.back() != '}') {
    throw std::invalid_argument("bad parameter segment in route " + std::string(pattern));
  }
  std::string_view inner = piece.substr(1, piece.size() - 2);
  const auto colon = inner.find(':');
  if (colon == std::string_view::npos) return {PathSegment::Kind::Param, std::string(inner)};
  // Only the "path" converter exists; "{:path}" and "{n:int}" both throw.
  if (inner.substr(colon + 1) != "path" || colon == 0) {
    throw std::invalid_argument("unknown path converter in route " + std::string(pattern));
  }
  return {PathSegment::Kind::Rest, std::string(inner.substr(0, colon))};
}

}  // namespace

AsyncHandler run_on_loop(SyncHandler handler) {
  // The wrapped handler runs inside the async call on the event loop, and its return value goes to
  // respond exactly once.
  return [handler = std::move(handler)](const HttpRequest& request, Respond respond) {
    respond(handler(request));
  };
}

std::vector<PathSegment> compile_path_template(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route must start with '/': " + std::string(pattern));
  }
  std::vector<PathSegment> segments;
  for (std::string_view piece : split_path(pattern)) {
    // A Rest segment already pushed means another piece follows it, which is refused.
    if (!segments.empty() && segments.back().kind == PathSegment::Kind::Rest) {
      throw std::invalid_argument("{name:path} must be the last segment in route " + std::string(pattern));
    }
    segments.push_back(compile_segment(piece, pattern));
  }
  return segments;
}

bool match_path_template(const std::vector<PathSegment>& segments, std::string_view raw_path,
                         PathParams& params) {
  if (raw_path.empty() || raw_path.front() != '/') return false;
  // Values can be left partly filled when a later segment fails; callers read params only after a
  // true result.
  params.clear();
  std::string_view rest = raw_path.substr(1);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const PathSegment& segment = segments[i];
    // Rest takes everything left, slashes included and possibly empty: "/asset/new-design/a/b"
    // under "/asset/new-design/{asset_path:path}" gives "a/b".
    if (segment.kind == PathSegment::Kind::Rest) {
      params.insert_or_assign(segment.text, percent_decode(rest));
      return true;
    }
    const auto slash = rest.find('/');
    const bool last = i + 1 == segments.size();
    // The template's segment count must equal the path's: the last segment takes no slash.
    if (last != (slash == std::string_view::npos)) return false;
    // Decoding happens after splitting, so "%2F" stays inside one value: "/texture/3/ab%2Fc" gives
    // slot "3" and digest "ab/c".
    std::string value = percent_decode(rest.substr(0, slash));
    if (segment.kind == PathSegment::Kind::Literal) {
      if (value != segment.text) return false;
    } else {
      // An empty piece, as in "/texture//x", never binds a parameter.
      if (value.empty()) return false;
      params.insert_or_assign(segment.text, std::move(value));
    }
    if (!last) rest.remove_prefix(slash + 1);
  }
  return true;
}

void Router::add(std::string method, std::string pattern, std::vector<ParamSpec> params, SyncHandler handler) {
  // The empty braces leave async unset, so only the sync handler is present.
  Route route{std::move(method), pattern, compile_path_template(pattern), std::move(params), std::move(handler), {}};
  check_path_params(route);
  routes_.push_back(std::move(route));
}

void Router::add_async(std::string method, std::string pattern, std::vector<ParamSpec> params,
                       AsyncHandler handler) {
  Route route{std::move(method), pattern, compile_path_template(pattern), std::move(params), {}, std::move(handler)};
  check_path_params(route);
  routes_.push_back(std::move(route));
}

void Router::websocket(std::string pattern, WsHandlerFactory factory) {
  // WebSocket routes carry no parameter specs, so only the template itself is checked.
  auto segments = compile_path_template(pattern);
  ws_routes_.push_back({std::move(pattern), std::move(segments), std::move(factory)});
}

void Router::check_path_params(const Route& route) const {
  // Every spec taken from the path must name a Param or Rest segment; a literal segment with the
  // same text does not count.
  for (const ParamSpec& spec : route.params) {
    if (spec.source != ParamSource::Path) continue;
    bool found = false;
    for (const PathSegment& segment : route.segments) {
      found = found || (segment.kind != PathSegment::Kind::Literal && segment.text == spec.name);
    }
    if (!found) {
      throw std::invalid_argument("path parameter " + spec.name + " is not in route " + route.pattern);
    }
  }
}

Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match result;
  PathParams params;
  const Route* head_fallback = nullptr;
  PathParams head_params;
  for (const Route& route : routes_) {
    // params is reused for every route; match_path_template clears it before each attempt, so a
    // failed route's values do not leak into the next.
    if (!match_path_template(route.segments, raw_path, params)) continue;
    // The first route with the same method wins at once. An explicit HEAD route registered later
    // still beats an earlier GET fallback, because the loop keeps scanning.
    if (route.method == method) {
      result.route = &route;
      result.path_params = std::move(params);
      return result;
    }
    if (method == "HEAD" && route.method == "GET" && !head_fallback) {
      head_fallback = &route;
      // Copied, because params is overwritten by the next route tried.
      head_params = params;
    }
    // Each method is added once, in registration order, e.g. "GET, POST". A null route with an
    // empty allow means no template matched the path.
    if (result.allow.find(route.method) == std::string::npos) {
      if (!result.allow.empty()) result.allow += ", ";
      result.allow += route.method;
    }
  }
  if (head_fallback) {
    result.route = head_fallback;
    result.path_params = std::move(head_params);
    // A HEAD served by its GET route is not a 405, so the Allow list gathered from other methods
    // is dropped.
    result.allow.clear();
  }
  return result;
}

const WsRoute* Router::match_websocket(std::string_view raw_path, PathParams& params) const {
  for (const WsRoute& route : ws_routes_) {
    // The first registered template wins; params holds its values only when a route is returned.
    if (match_path_template(route.segments, raw_path, params)) return &route;
  }
  return nullptr;
}

}  // namespace neskws
