/*
 * Works out how long a tunnel end may stay silent before its path counts as dead. An environment
 * variable, if usable, replaces the built-in time of both ends. It is read on the first call of
 * LoadDeadPathTimeout and the outcome is kept, so later changes to the environment have no effect.
 */
#include "tunnel/dead_path.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/logger.hpp"

namespace burrow::tunnel {

namespace {

// Longest override taken: a day.
constexpr double kMaxOverrideSeconds = 24 * 3600;

std::optional<std::chrono::milliseconds> ReadOverride() {
  const std::string name(kDeadPathTimeoutEnv);
  const char* text = std::getenv(name.c_str());
  if (!text || !*text) return std::nullopt;
  auto parsed = ParseDeadPathTimeout(text);
  if (!parsed)
    log::Warn(fmt::format("ignoring {}: not a number of seconds between 0 and {}", name, kMaxOverrideSeconds),
              {{"value", text}});
  return parsed;
}

WsLiveness Liveness(std::chrono::milliseconds fallback, bool ping) {
  const auto override = LoadDeadPathTimeout();
  return WsLiveness{override.value_or(fallback), ping};
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseDeadPathTimeout(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character it cannot use, so "2s" is caught by the end check; it
  // also accepts "inf" and "nan", hence isfinite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > kMaxOverrideSeconds)
    return std::nullopt;
  const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
  // 0.0004 is above 0 but rounds to 0 ms.
  if (ms.count() <= 0) return std::nullopt;
  return ms;
}

std::optional<std::chrono::milliseconds> LoadDeadPathTimeout() {
  static const std::optional<std::chrono::milliseconds> value = ReadOverride();
  return value;
}

WsLiveness ClientLiveness() { return Liveness(kClientDeadPathTimeout, true); }
WsLiveness ServerLiveness() { return Liveness(kServerDeadPathTimeout, false); }

}  // namespace burrow::tunnel
