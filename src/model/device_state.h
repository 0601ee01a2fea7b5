#pragma once
// The system-on-state mask that SYSTEM_STATUS and SYSTEM_POWER carry: bit n is device type n.
#include <cstdint>

namespace neskws {

class Scene;

// Computed from the scene's enabled devices, display, charging and automatic brightness;
// the caller holds the scene lock.
std::uint32_t _get_sys_on_state(const Scene& scene);

}  // namespace neskws
