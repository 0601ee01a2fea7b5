#include "server/routes.h"

#include "server/http_server.h"
#include "server/phone_session.h"
#include "server/router.h"

namespace neskws {

void register_all_routes(Router& router, AppState& state, HttpServer& server) {
  (void)server;
  register_phone_endpoint(router, state);
}

}  // namespace neskws
