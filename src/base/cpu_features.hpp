#pragma once

// What the CPU this process runs on can do, asked once each: the wide
// loops of the codecs are chosen at run time, so one binary serves every
// x86-64 machine.

namespace burrow::cpu {

#if defined(__x86_64__)
inline bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
inline bool HasSsse3() { return false; }
inline bool HasAvx2() { return false; }
#endif

}  // namespace burrow::cpu
