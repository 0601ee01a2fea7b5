#pragma once
// The desktop window, when this build has one. The server never includes the window toolkit:
// a build without it links the fallback that reports the window as unavailable.
namespace neskws {

class AppState;

bool desktop_window_available();
// Runs the window on the calling thread until it is closed; returns the exit status.
int run_desktop_window(AppState& state, int scale, bool release);

}  // namespace neskws
