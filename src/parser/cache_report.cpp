/*
 * Builds the cache status list answered to a handshake: the factory calibration entry first, then
 * each stock font that loaded, with its zlib CRC-32 over the font bytes, then the entries of the
 * scene's cache metadata other than that calibration entry and the non-persistent slot. Metadata
 * keys are (type, slot) while report items are (slot, type, crc). describe_cache_report renders
 * the list as one log line.
 */
#include "parser/cache_report.h"

#include <fmt/format.h>
#include <zlib.h>

#include "codecs/stock_fonts.h"
#include "model/calibration.h"

namespace neskws {

std::vector<CacheStatusItem> build_cache_report(Scene& scene) {
  std::vector<CacheStatusItem> items;
  // Recording the calibration CRC lets CACHE_ACTIVE resolve an untyped request for this slot to
  // the calibration type.
  scene._cache_meta.insert_or_assign({CACHE_TYPE_CALIB_BLOB, CACHE_SLOT_FACTORY_CALIB}, calibration_crc());
  items.push_back({CACHE_SLOT_FACTORY_CALIB, CACHE_TYPE_CALIB_BLOB, calibration_crc()});
  for (const auto& [slot, bytes] : load_stock_fonts()) {
    // Fonts that did not load are left out of the report.
    if (!bytes) continue;
    const auto crc = static_cast<std::uint32_t>(crc32(0L, bytes->data(), static_cast<uInt>(bytes->size())));
    items.push_back({slot, CACHE_TYPE_FONT, crc});
  }
  scene._cache_meta.for_each([&](const CacheKey& key, std::uint32_t crc) {
    const auto [type, slot] = key;
    // Already reported first, from the same calibration_crc().
    if (type == CACHE_TYPE_CALIB_BLOB && slot == CACHE_SLOT_FACTORY_CALIB) return;
    if (slot == CACHE_NON_PERSISTENT_SLOT) return;
    items.push_back({slot, type, crc});
  });
  return items;
}

std::string describe_cache_report(const std::vector<CacheStatusItem>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += fmt::format("{}({}, {}, 0x{:08X})", i ? ", " : "", items[i].slot, items[i].type, items[i].crc);
  return out + "]";
}

}  // namespace neskws
