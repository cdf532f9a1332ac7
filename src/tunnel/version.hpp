#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace burrow::tunnel {

inline constexpr std::string_view kReleaseText = "0.5.0";
inline constexpr std::uint64_t kProtocolVersionCode = 4;
inline constexpr std::uint64_t kCompatibleVersionCode = 3;

}  // namespace burrow::tunnel
