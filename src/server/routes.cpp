#include "server/routes.h"

#include "server/http_server.h"
#include "server/phone_session.h"
#include "server/router.h"
#include "server/texture_service.h"

namespace neskws {

void register_all_routes(Router& router, AppState& state, HttpServer& server) {
  (void)server;
  register_phone_endpoint(router, state);
  register_image_service_routes(router, state);
}

}  // namespace neskws
