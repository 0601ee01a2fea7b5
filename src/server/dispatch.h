#pragma once
// Runs a request through the router: match, parameter checks, the handler on the right thread,
// and every failure turned into an answer. Transport-free, so it can run with any executors.
#include <functional>
#include <memory>

#include "server/http_types.h"
#include "server/router.h"

namespace neskws {

struct DispatchContext {
  std::function<void(std::function<void()>)> post_to_loop;
  std::function<void(std::function<void()>)> post_to_workers;
};

// Called on the event loop. `deliver` runs exactly once, on the event loop, with the answer
// (unless the loop has been shut down first).
void dispatch_request(const Router& router, std::shared_ptr<HttpRequest> request, const DispatchContext& context,
                      std::function<void(HttpResponse)> deliver);

}  // namespace neskws
