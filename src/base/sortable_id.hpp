#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace burrow {

// 20 bytes: a 4-byte big-endian count of seconds since Unix time 1400000000,
// then 16 random bytes. Written as 27 base62 characters.
struct SortableId {
  static constexpr std::size_t kSize = 20;
  static constexpr std::size_t kTextSize = 27;
  static constexpr std::int64_t kEpochSeconds = 1400000000;

  std::array<std::uint8_t, kSize> bytes{};

  // A fresh identifier from the current time and the OS CSPRNG.
  static SortableId New();
  // Refuses texts that are not exactly 27 alphabet characters or whose
  // number does not fit into 160 bits.
  static std::optional<SortableId> Parse(std::string_view text);
  // The same, with an error that says why the text was refused.
  static Error Parse(std::string_view text, SortableId& out);

  std::string String() const;
  // Appends the 27 characters to `out`.
  void AppendTo(std::string& out) const;
  // Writes the 27 characters to `out`, which must have room for them.
  void EncodeTo(char* out) const;

  bool IsZero() const;
  friend auto operator<=>(const SortableId&, const SortableId&) = default;
};

struct SortableIdHash {
  std::size_t operator()(const SortableId& id) const noexcept;
};

}  // namespace burrow
