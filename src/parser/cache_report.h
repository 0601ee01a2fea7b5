#pragma once
// The cache report sent in CACHE_STATUS: calibration blob, stock fonts, then stored resources.
#include <vector>

#include "model/protocol.h"
#include "model/scene.h"

namespace neskws {

// Builds the report entries and stores the calibration CRC in the scene's cache metadata.
// The caller holds the scene lock.
std::vector<CacheStatusItem> build_cache_report(Scene& scene);

// "(slot,type,crc)" text of the entries for the log.
std::string describe_cache_report(const std::vector<CacheStatusItem>& items);

}  // namespace neskws
