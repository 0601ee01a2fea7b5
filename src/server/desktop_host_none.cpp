/*
 * Windowless fallback: no window is available, and running one fails with status 1.
 */
#include "server/desktop_host.h"

namespace neskws {

bool desktop_window_available() { return false; }
int run_desktop_window(AppState&, int, bool) { return 1; }

}  // namespace neskws
