// QUORVANE_SIMD: the widest vector instruction set a module's loops may use.
// The processor still decides within it; the cap only lets maintainers run
// the narrower loops on a processor that has wider ones.
#pragma once

#include "frame/ref.h"

namespace qv {

// In increasing width: a level allows itself and every narrower one.
enum class SimdLevel { Scalar, Avx2, Avx512 };

// Reads QUORVANE_SIMD into *cap: "scalar", "avx2" or "avx512" give that
// level; unset or empty gives no cap (Avx512). Any other value is ignored,
// leaving no cap, with a RuntimeWarning; returns -1 with the error pending
// when the warnings filter turns that warning into an error.
int read_simd_cap(SimdLevel* cap) noexcept;

}  // namespace qv
