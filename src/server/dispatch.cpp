#include "server/dispatch.h"

#include <atomic>
#include <exception>

#include "common/debug.h"

namespace neskws {
namespace {

HttpResponse internal_error(const HttpRequest& request, std::string_view what) {
  dlogf("HTTP 500 {} {}: {}", request.method, request.path, what);
  return error_response(500, "Internal Server Error");
}

// Handlers report deliberate errors with HttpError; anything else is a bug reported as 500.
template <typename Call>
std::optional<HttpResponse> guarded(const HttpRequest& request, Call&& call) {
  try {
    return call();
  } catch (const HttpError& e) {
    return error_response(e.status(), e.what());
  } catch (const std::exception& e) {
    return internal_error(request, e.what());
  } catch (...) {
    return internal_error(request, "unknown exception");
  }
}

// Shared by every copy of an async handler's Respond: the first answer wins, and an answer that
// never comes becomes a 500 when the last copy is dropped.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<HttpRequest> request, DispatchContext context, std::function<void(HttpResponse)> deliver)
      : request_(std::move(request)), context_(std::move(context)), deliver_(std::move(deliver)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (!done_.load()) finish(internal_error(*request_, "handler dropped its reply without answering"));
  }

  void finish(HttpResponse response) {
    if (done_.exchange(true)) return;
    context_.post_to_loop([deliver = std::move(deliver_), response = std::move(response)]() mutable {
      deliver(std::move(response));
    });
  }

 private:
  std::shared_ptr<HttpRequest> request_;  // kept alive until the handler answers
  DispatchContext context_;
  std::function<void(HttpResponse)> deliver_;
  std::atomic<bool> done_{false};
};

void run_async(const Route& route, std::shared_ptr<HttpRequest> request, const DispatchContext& context,
               std::function<void(HttpResponse)> deliver) {
  if (auto refused = prepare_params(route.params, *request)) {
    deliver(std::move(*refused));
    return;
  }
  auto pending = std::make_shared<PendingReply>(request, context, std::move(deliver));
  Respond respond = [pending](HttpResponse response) { pending->finish(std::move(response)); };
  auto failure = guarded(*request, [&]() -> std::optional<HttpResponse> {
    route.async(*request, std::move(respond));
    return std::nullopt;
  });
  if (failure) pending->finish(std::move(*failure));
}

void run_sync(const Route& route, std::shared_ptr<HttpRequest> request, const DispatchContext& context,
              std::function<void(HttpResponse)> deliver) {
  context.post_to_workers([&route, request, post_to_loop = context.post_to_loop, deliver = std::move(deliver)]() mutable {
    std::optional<HttpResponse> response = prepare_params(route.params, *request);
    if (!response) response = guarded(*request, [&] { return route.sync(*request); });
    post_to_loop([deliver = std::move(deliver), response = std::move(*response)]() mutable {
      deliver(std::move(response));
    });
  });
}

}  // namespace

void dispatch_request(const Router& router, std::shared_ptr<HttpRequest> request, const DispatchContext& context,
                      std::function<void(HttpResponse)> deliver) {
  Router::Match match = router.match(request->method, request->raw_path);
  if (!match.route) {
    if (match.allow.empty()) {
      deliver(not_found());
    } else {
      HttpResponse response = error_response(405, "Method Not Allowed");
      response.headers.insert_or_assign("Allow", match.allow);
      deliver(std::move(response));
    }
    return;
  }
  request->path_params = std::move(match.path_params);
  if (match.route->async) {
    run_async(*match.route, std::move(request), context, std::move(deliver));
  } else {
    run_sync(*match.route, std::move(request), context, std::move(deliver));
  }
}

}  // namespace neskws
