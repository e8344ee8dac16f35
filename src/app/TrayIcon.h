// The tray icon, compiled in: a 44x44 8-bit indexed PNG with a transparency
// table (scripts/make-tray-icon.py draws it).
#pragma once

#include <cstdint>
#include <span>

namespace app::assets {

extern const std::span<const std::uint8_t> Data;

}  // namespace app::assets
