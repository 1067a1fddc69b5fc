// The arithmetic of the rotated intensity tests, lane by lane, and what the
// loops (rotated_tests_wide.h) need before they run: their plan, the checks
// that keep every read inside the image and the order of the keypoints.
// Nothing here calls the interpreter: the loops run without its lock. The
// checks use the loops' own arithmetic, so that what they accept is exactly
// what the loops then read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "frame/unaligned_load.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <math.h>  // sincos, a GNU extension of the C library

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrick {

// Truncation toward zero to 64 bits. NaN, the infinities and values out of
// range give INT64_MIN, as the processor's conversion does, instead of the
// undefined result of a plain cast.
template <typename T>
[[gnu::always_inline]] inline std::int64_t truncate_to_int64(T x) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    if constexpr (sizeof(T) == 4)
        return _mm_cvttss_si64(_mm_set_ss(x));
    else
        return _mm_cvttsd_si64(_mm_set_sd(x));
#else
    // -2^63 and 2^63 are exact in both precisions.
    if (x >= T(-9223372036854775808.0) && x < T(9223372036854775808.0))
        return static_cast<std::int64_t>(x);
    return INT64_MIN;
#endif
}

// A positive x gets a half added, anything else a half taken away, the sum
// rounded to T before the truncation. So halves go away from zero, both
// zeros give 0, and in single precision a value just below one half can
// round up through the addition.
//
// The half takes x's sign instead of a test of x > 0: the two differ only
// for +0, where +0 + 0.5 and +0 - 0.5 both truncate to 0 (and for NaN, which
// never reaches here). Subtracting a half and adding minus a half round
// alike. The sign of a turned coordinate is as good as random, and a branch
// on it would be mispredicted half the time.
template <typename T>
[[gnu::always_inline]] inline std::int64_t round_offset(T x) noexcept {
    const T shifted = x + std::copysign(T(0.5), x);
    return truncate_to_int64(shifted);
}

// The sine and cosine of one keypoint's orientation: taken in double
// precision, rounded to T once.
template <typename T>
struct Turn {
    T sin_a, cos_a;
};

template <typename T>
inline Turn<T> turn_by(T angle) noexcept {
    double s, c;
    ::sincos(static_cast<double>(angle), &s, &c);
    return {static_cast<T>(s), static_cast<T>(c)};
}

// The lanes of the one-at-a-time loop: one test in T and 64-bit offsets.
// The wide loops' lanes (rotated_tests_wide.h) offer the same operations on
// several tests at once; turn_lanes below is written once for all of them.
template <typename T>
struct OneLane {
    using Reals = T;
    using Offsets = std::int64_t;
    static constexpr int kCount = 1;

    static Reals broadcast(T x) noexcept { return x; }
    static Reals load(const T* at) noexcept { return *at; }
    static Offsets round(Reals x) noexcept { return round_offset(x); }
    // row * row_stride + col * sizeof(T): where a sample lies from its
    // keypoint, in bytes.
    static Offsets byte_offsets(Offsets row, Offsets col, Py_ssize_t row_stride) noexcept {
        return row * row_stride + col * Py_ssize_t{sizeof(T)};
    }
    // The sample `at` bytes from the keypoint's byte position `centre`.
    static Reals gather(const char* image, Py_ssize_t centre, Offsets at) noexcept {
        return qv::load<T>(image + (centre + at));
    }
    // The outcome of the test as bit 0.
    static unsigned less(Reals x, Reals y) noexcept { return x < y; }
};

template <typename L>
struct TurnedLanes {
    typename L::Offsets row, col;
};

// Functions generic over the lanes, like turn_lanes, are always inlined,
// with or without optimisation, into a function compiled for the lanes'
// instruction set, and are never called on their own; the compiler's note
// that vectors would be passed differently in such calls does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The points (a, b), (column, row) in the keypoint's frame, turned by the
// keypoint's orientation and rounded, on every lane of L. Every product and
// every sum is rounded to T on its own (the build allows no fused
// multiply-add, and x86-64 keeps no wider intermediates), on every lane
// alike, so every width gives the same offsets.
template <typename L>
[[gnu::always_inline]] inline TurnedLanes<L> turn_lanes(const typename L::Reals& sin_a,
                                                        const typename L::Reals& cos_a,
                                                        const typename L::Reals& a,
                                                        const typename L::Reals& b) noexcept {
    const typename L::Reals row = sin_a * a + cos_a * b;
    const typename L::Reals col = cos_a * a - sin_a * b;
    return {L::round(row), L::round(col)};
}

#pragma GCC diagnostic pop

struct Offset {
    std::int64_t row, col;
};

template <typename T>
[[gnu::always_inline]] inline Offset turn_point(const Turn<T>& t, T a, T b) noexcept {
    const TurnedLanes<OneLane<T>> d = turn_lanes<OneLane<T>>(t.sin_a, t.cos_a, a, b);
    return {d.row, d.col};
}

// The pattern's points converted exactly to T, one array per coordinate:
// test j compares (a0[j], b0[j]) with (a1[j], b1[j]).
template <typename T>
struct Pattern {
    const T* a0;
    const T* b0;
    const T* a1;
    const T* b1;
};

// What the loops need of one keypoint, copied from the caller's arrays
// while the lock is held: what was checked is what the loops use, whatever
// happens to those arrays meanwhile.
template <typename T>
struct Keypoint {
    std::int64_t kr, kc;  // row and column
    Py_ssize_t index;     // row of the table
    T angle;
};

// Everything the loops read and write.
template <typename T>
struct TestPlan {
    const char* image;
    Py_ssize_t rows, cols, image_row_stride;
    const Keypoint<T>* keypoints;  // in the order the loops take them
    Py_ssize_t keypoint_count;
    unsigned char* table;
    Py_ssize_t table_row_stride, test_count;
    Pattern<T> pattern;
    std::int64_t radius;  // no rounded offset is larger in magnitude
};

// A bound on |offset| over every orientation: a turned point stays within
// sqrt(a^2 + b^2) of the keypoint up to a few units in the last place, and
// the rounding adds less than one.
template <typename T>
std::int64_t safe_radius(const Pattern<T>& pattern, Py_ssize_t tests) noexcept {
    std::int64_t largest = 0;
    auto square = [](T a, T b) {
        const auto ia = static_cast<std::int64_t>(a), ib = static_cast<std::int64_t>(b);
        return ia * ia + ib * ib;
    };
    for (Py_ssize_t j = 0; j < tests; ++j)
        largest = std::max({largest, square(pattern.a0[j], pattern.b0[j]),
                            square(pattern.a1[j], pattern.b1[j])});
    std::int64_t root = 0;
    while (root * root < largest) ++root;  // at most 182 steps
    return root + 1;
}

struct Outside {
    Py_ssize_t keypoint, test;
    std::int64_t kr, kc, row_offset, col_offset;
};

// Whether kr + dr, kc + dc is a pixel of the image; sums that do not fit in
// 64 bits are not.
inline bool inside(std::int64_t kr, std::int64_t kc, const Offset& d, Py_ssize_t rows,
                   Py_ssize_t cols) noexcept {
    std::int64_t r, c;
    if (__builtin_add_overflow(kr, d.row, &r) || __builtin_add_overflow(kc, d.col, &c))
        return false;
    return r >= 0 && r < rows && c >= 0 && c < cols;
}

// Finds the first sample that would fall outside the image, the keypoints
// taken in `plan`'s order. Keypoints at least the safe radius away from
// every border cannot have one; only those nearer are turned and rounded
// here, exactly as the loops will. The orientations must all be finite.
template <typename T>
bool find_sample_outside(const TestPlan<T>& plan, Outside* where) noexcept {
    const Pattern<T>& p = plan.pattern;
    const std::int64_t r = plan.radius;
    for (Py_ssize_t i = 0; i < plan.keypoint_count; ++i) {
        const Keypoint<T>& k = plan.keypoints[i];
        if (k.kr >= r && k.kr < plan.rows - r && k.kc >= r && k.kc < plan.cols - r) continue;
        const Turn<T> t = turn_by(k.angle);
        for (Py_ssize_t j = 0; j < plan.test_count; ++j) {
            const Offset first = turn_point(t, p.a0[j], p.b0[j]);
            const Offset second = turn_point(t, p.a1[j], p.b1[j]);
            for (const Offset& d : {first, second}) {
                if (!inside(k.kr, k.kc, d, plan.rows, plan.cols)) {
                    *where = Outside{k.index, j, k.kr, k.kc, d.row, d.col};
                    return true;
                }
            }
        }
    }
    return false;
}

// Bands of `height` rows (or columns) covering an extent, few enough to be
// counted cheaply.
struct Bands {
    Py_ssize_t extent, height, count;

    static Bands over(Py_ssize_t extent) noexcept {
        constexpr Py_ssize_t kHeight = 16, kMostBands = Py_ssize_t{1} << 16;
        const Py_ssize_t height = std::max(kHeight, extent / kMostBands + 1);
        return {extent, height, extent / height + 1};
    }
    // The band of a coordinate, those outside the extent counting as on its
    // edge.
    Py_ssize_t of(std::int64_t coordinate) const noexcept {
        const std::int64_t clipped =
            std::clamp<std::int64_t>(coordinate, 0, std::max<Py_ssize_t>(extent - 1, 0));
        return std::min(static_cast<Py_ssize_t>(clipped / height), count - 1);
    }
};

// Copies the keypoints from `from` to `to` grouped by the band of `coordinate`
// (a member pointer), keeping their order within a band. `starts` has room
// for bands.count + 1 counts.
template <typename T>
void sort_into_bands(const Keypoint<T>* from, Keypoint<T>* to, Py_ssize_t count,
                     std::int64_t Keypoint<T>::*coordinate, const Bands& bands,
                     Py_ssize_t* starts) noexcept {
    std::fill(starts, starts + bands.count + 1, Py_ssize_t{0});
    for (Py_ssize_t i = 0; i < count; ++i) ++starts[bands.of(from[i].*coordinate) + 1];
    for (Py_ssize_t b = 0; b < bands.count; ++b) starts[b + 1] += starts[b];
    for (Py_ssize_t i = 0; i < count; ++i) to[starts[bands.of(from[i].*coordinate)]++] = from[i];
}

}  // namespace tavrick
