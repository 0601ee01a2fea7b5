/*
 * Registers every endpoint by calling each area's registration in turn; routes are tried in
 * registration order, so this sequence decides which route wins where templates overlap.
 */
#include "server/routes.h"

#include "server/control_routes.h"
#include "server/http_server.h"
#include "server/phone_session.h"
#include "server/router.h"
#include "server/snapshot.h"
#include "server/view_channel.h"
#include "server/texture_service.h"

namespace neskws {

void register_all_routes(Router& router, AppState& state, HttpServer& server) {
  register_phone_endpoint(router, state);
  register_control_interface(router, state);
  register_snapshot_routes(router, state);
  register_view_channel(router, state, server);
  register_image_service_routes(router, state);
}

}  // namespace neskws
