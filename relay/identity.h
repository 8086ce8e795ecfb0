#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace pendra {

// A device identity: exactly 32 bytes, announced as 64 hexadecimal digits.
using Identity = std::array<std::uint8_t, 32>;

}  // namespace pendra
