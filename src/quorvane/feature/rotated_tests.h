// The arithmetic of the rotated intensity tests and the loops that run them
// over every keypoint and point pair. Nothing here calls the interpreter: the
// loops run without its lock. The checks that keep every read inside the
// image use the same arithmetic, so that what they accept is exactly what
// the loops then read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <math.h>  // sincos, a GNU extension of the C library

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrick {

// Reads one element; rows of a foreign buffer need not be aligned.
template <typename V>
[[gnu::always_inline]] inline V load(const char* at) noexcept {
    V value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Truncation toward zero to 64 bits. NaN, the infinities and values out of
// range give INT64_MIN, as the processor's conversion does, instead of the
// undefined result of a plain cast.
[[gnu::always_inline]] inline std::int64_t truncate_to_int64(float x) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    return _mm_cvttss_si64(_mm_set_ss(x));
#else
    if (x >= -9223372036854775808.0f && x < 9223372036854775808.0f)
        return static_cast<std::int64_t>(x);
    return INT64_MIN;
#endif
}

[[gnu::always_inline]] inline std::int64_t truncate_to_int64(double x) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    return _mm_cvttsd_si64(_mm_set_sd(x));
#else
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0)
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

struct Offset {
    std::int64_t row, col;
};

// The point (a, b), (column, row) in the keypoint's frame, turned by the
// keypoint's orientation and rounded. Every product and every sum is rounded
// to T on its own (the build allows no fused multiply-add, and x86-64 keeps
// no wider intermediates).
template <typename T>
[[gnu::always_inline]] inline Offset turn_point(const Turn<T>& t, T a, T b) noexcept {
    const T sa = t.sin_a * a;
    const T cb = t.cos_a * b;
    const T ca = t.cos_a * a;
    const T sb = t.sin_a * b;
    const T row = sa + cb;
    const T col = ca - sb;
    return {round_offset(row), round_offset(col)};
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

// The sample at a rounded offset from a keypoint's byte position `centre`.
template <typename T>
[[gnu::always_inline]] inline T sample(const char* image, Py_ssize_t centre,
                                       Py_ssize_t row_stride, const Offset& d) noexcept {
    return load<T>(image + (centre + d.row * row_stride + d.col * Py_ssize_t{sizeof(T)}));
}

// Records the outcome of one test: 1 where it holds, the entry unchanged
// where it does not. The entry is rewritten either way, chosen by a mask: the
// outcome is unpredictable, and a branch on it, or a store made conditional,
// would cost more than the rest of the test.
[[gnu::always_inline]] inline void record(unsigned char* entry, bool holds) noexcept {
    const auto mask = static_cast<unsigned char>(-static_cast<int>(holds));
    *entry = static_cast<unsigned char>((*entry & ~mask) | (mask & 1u));
}

// A keypoint's byte position in the image and its row of the table. Every
// sample has been checked to lie inside the image, so the keypoint lies
// within the safe radius of it and these products cannot overflow.
template <typename T>
[[gnu::always_inline]] inline Py_ssize_t centre_of(const TestPlan<T>& plan,
                                                   const Keypoint<T>& k) noexcept {
    return k.kr * plan.image_row_stride + k.kc * Py_ssize_t{sizeof(T)};
}

template <typename T>
[[gnu::always_inline]] inline unsigned char* table_row(const TestPlan<T>& plan,
                                                       const Keypoint<T>& k) noexcept {
    return plan.table + k.index * plan.table_row_stride;
}

// How many keypoints ahead the loops ask for a patch: the image is usually
// far larger than the caches, and the pixels of the next keypoints then
// arrive while the current one is being tested.
constexpr Py_ssize_t kPrefetchAhead = 2;

// Asks the caches for the image rows within the safe radius of keypoint
// `next`, clipped to the image; a hint only, it changes no result.
template <typename T>
inline void prefetch_patch(const TestPlan<T>& plan, Py_ssize_t next) noexcept {
    if (next >= plan.keypoint_count) return;
    const Keypoint<T>& k = plan.keypoints[next];
    constexpr std::int64_t kLine = 64;
    const std::int64_t first_row = std::max<std::int64_t>(0, k.kr - plan.radius);
    const std::int64_t last_row = std::min<std::int64_t>(plan.rows - 1, k.kr + plan.radius);
    const std::int64_t first_byte = std::max<std::int64_t>(0, k.kc - plan.radius) * sizeof(T);
    const std::int64_t last_byte =
        std::min<std::int64_t>(plan.cols - 1, k.kc + plan.radius) * sizeof(T);
    for (std::int64_t r = first_row; r <= last_row; ++r) {
        const char* const row = plan.image + r * plan.image_row_stride;
        for (std::int64_t at = first_byte; at < last_byte + kLine; at += kLine)
            __builtin_prefetch(row + std::min(at, last_byte));
    }
}

// Tests first..last-1 of one keypoint. Every sample has been checked to lie
// inside the image, so the byte offsets neither overflow nor leave the buffer.
template <typename T>
[[gnu::always_inline]] inline void run_keypoint_tests(const TestPlan<T>& plan, const Turn<T>& t,
                                                      Py_ssize_t centre, unsigned char* out,
                                                      Py_ssize_t first,
                                                      Py_ssize_t last) noexcept {
    const Pattern<T> p = plan.pattern;
    const char* const image = plan.image;
    const Py_ssize_t row_stride = plan.image_row_stride;
    for (Py_ssize_t j = first; j < last; ++j) {
        const T s0 = sample<T>(image, centre, row_stride, turn_point(t, p.a0[j], p.b0[j]));
        const T s1 = sample<T>(image, centre, row_stride, turn_point(t, p.a1[j], p.b1[j]));
        record(out + j, s0 < s1);
    }
}

// The loops, one test at a time.
template <typename T>
void run_tests(const TestPlan<T>& plan) noexcept {
    for (Py_ssize_t i = 0; i < plan.keypoint_count; ++i) {
        prefetch_patch(plan, i + kPrefetchAhead);
        const Keypoint<T>& k = plan.keypoints[i];
        run_keypoint_tests(plan, turn_by(k.angle), centre_of(plan, k), table_row(plan, k), 0,
                           plan.test_count);
    }
}

}  // namespace tavrick
