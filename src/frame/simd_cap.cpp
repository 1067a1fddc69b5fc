/*
 * Turns the QUORVANE_SIMD environment variable into a SimdLevel by exact, case-sensitive
 * comparison with a fixed table of names. Unset, empty or unknown text leaves no cap, and unknown
 * text also raises a warning.
 */
#include "frame/simd_cap.h"

#include <cstdlib>
#include <cstring>

namespace qv {
namespace {

struct NamedLevel {
    const char* name;
    SimdLevel level;
};

constexpr NamedLevel kLevels[] = {
    {"scalar", SimdLevel::Scalar},
    {"avx2", SimdLevel::Avx2},
    {"avx512", SimdLevel::Avx512},
};

}  // namespace

int read_simd_cap(SimdLevel* cap) noexcept {
    *cap = SimdLevel::Avx512;
    const char* value = std::getenv("QUORVANE_SIMD");
    if (!value || !*value) return 0;
    for (const NamedLevel& known : kLevels) {
        if (std::strcmp(value, known.name) == 0) {
            *cap = known.level;
            return 0;
        }
    }
    // Decoded as the interpreter decodes the environment, so that any bytes
    // show in the message.
    Ref text = Ref::steal(PyUnicode_DecodeFSDefault(value));
    if (!text) return -1;
    // PyErr_WarnFormat returns 0 when the warning is only shown or ignored, so an unknown value
    // still returns 0 with *cap at Avx512.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "unknown QUORVANE_SIMD value %R ignored; expected 'scalar', 'avx2' "
                            "or 'avx512'",
                            text.get());
}

}  // namespace qv
