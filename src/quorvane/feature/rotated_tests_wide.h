// The loops of the rotated intensity tests: one template over a lanes type,
// run one test at a time, or several at a time on processors with AVX2
// (eight tests a step) or AVX-512 (sixteen in single precision, eight in
// double). The wide lanes do the very operations of the one-at-a-time lane
// (turn_lanes), each rounded to T on its own (no fused multiply-add), so all
// give the same bits; the one-at-a-time lane finishes the tests left over at
// the end of each keypoint.
#pragma once

#include "rotated_tests.h"

#include "frame/simd_cap.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TAVRICK_HAVE_WIDE_TESTS 1
#endif

namespace tavrick {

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

// Records the outcome of one test: 1 where it holds, the entry unchanged
// where it does not. The entry is rewritten either way, chosen by a mask: the
// outcome is unpredictable, and a branch on it, or a store made conditional,
// would cost more than the rest of the test.
[[gnu::always_inline]] inline void record(unsigned char* entry, bool holds) noexcept {
    const auto mask = static_cast<unsigned char>(-static_cast<int>(holds));
    *entry = static_cast<unsigned char>((*entry & ~mask) | (mask & 1u));
}

// Byte masks for outcome bits: bit k set gives 0xFF in byte k.
constexpr std::array<std::uint64_t, 256> make_byte_masks() {
    std::array<std::uint64_t, 256> masks{};
    for (unsigned bits = 0; bits < 256; ++bits)
        for (unsigned k = 0; k < 8; ++k)
            if (bits & (1u << k)) masks[bits] |= std::uint64_t{0xFF} << (8 * k);
    return masks;
}
inline constexpr std::array<std::uint64_t, 256> kByteMasks = make_byte_masks();

// Records the outcomes of eight tests from their bits, as record() does one
// by one.
[[gnu::always_inline]] inline void record_eight(unsigned char* out, unsigned bits) noexcept {
    const std::uint64_t mask = kByteMasks[bits & 0xFF];
    std::uint64_t entries;
    std::memcpy(&entries, out, sizeof entries);
    entries = (entries & ~mask) | (mask & 0x0101010101010101ull);
    std::memcpy(out, &entries, sizeof entries);
}

// The tests one step of the loop takes with lanes L: one, or whole groups of
// eight, whose outcomes record_eight writes at once; lanes narrower than
// eight then run more than once a step.
template <typename L>
inline constexpr int kStep = L::kCount == 1 ? 1 : std::max(8, L::kCount);

template <int kTests>
[[gnu::always_inline]] inline void record_step(unsigned char* out, unsigned bits) noexcept {
    if constexpr (kTests == 1)
        record(out, bits != 0);
    else
        for (int k = 0; k < kTests; k += 8) record_eight(out + k, bits >> k);
}

// Always inlined, as turn_lanes is (see there).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// What every step of one keypoint reads. Held in locals rather than read
// through the plan: the table's entries are bytes, which may alias anything,
// so every store to them would have the plan read again.
template <typename L, typename T>
struct KeypointLanes {
    Pattern<T> pattern;
    const char* image;
    Py_ssize_t centre, row_stride;
    typename L::Reals sin_a, cos_a;
};

// The outcomes of tests j..j+L::kCount-1 as bits: both points turned and
// rounded, their samples read and compared, lane by lane.
template <typename L, typename T>
[[gnu::always_inline]] inline unsigned compare_lanes(const KeypointLanes<L, T>& k,
                                                     Py_ssize_t j) noexcept {
    const Pattern<T>& p = k.pattern;
    const TurnedLanes<L> d0 = turn_lanes<L>(k.sin_a, k.cos_a, L::load(p.a0 + j), L::load(p.b0 + j));
    const TurnedLanes<L> d1 = turn_lanes<L>(k.sin_a, k.cos_a, L::load(p.a1 + j), L::load(p.b1 + j));
    return L::less(L::gather(k.image, k.centre, L::byte_offsets(d0.row, d0.col, k.row_stride)),
                   L::gather(k.image, k.centre, L::byte_offsets(d1.row, d1.col, k.row_stride)));
}

// Tests first..last-1 of one keypoint, kStep<L> at a time (last - first is
// a multiple of it). Every sample has been checked to lie inside the image,
// so the byte offsets neither overflow nor leave the buffer.
template <typename L, typename T>
[[gnu::always_inline]] inline void run_keypoint_tests(const TestPlan<T>& plan, const Turn<T>& t,
                                                      Py_ssize_t centre, unsigned char* out,
                                                      Py_ssize_t first,
                                                      Py_ssize_t last) noexcept {
    const KeypointLanes<L, T> k{plan.pattern, plan.image, centre, plan.image_row_stride,
                                L::broadcast(t.sin_a), L::broadcast(t.cos_a)};
    for (Py_ssize_t j = first; j < last; j += kStep<L>) {
        unsigned bits = 0;
        for (int lane = 0; lane < kStep<L>; lane += L::kCount)
            bits |= compare_lanes(k, j + lane) << lane;
        record_step<kStep<L>>(out + j, bits);
    }
}

// The loops over every keypoint, lanes L taking the tests in whole steps and
// the one-at-a-time lane the tests left over.
template <typename L, typename T>
[[gnu::always_inline]] inline void run_tests(const TestPlan<T>& plan) noexcept {
    const Py_ssize_t tests = plan.test_count, stepped_end = tests - tests % kStep<L>;
    for (Py_ssize_t i = 0; i < plan.keypoint_count; ++i) {
        prefetch_patch(plan, i + kPrefetchAhead);
        const Keypoint<T>& k = plan.keypoints[i];
        const Turn<T> t = turn_by(k.angle);
        const Py_ssize_t centre = centre_of(plan, k);
        unsigned char* const out = table_row(plan, k);
        run_keypoint_tests<L>(plan, t, centre, out, 0, stepped_end);
        run_keypoint_tests<OneLane<T>>(plan, t, centre, out, stepped_end, tests);
    }
}

#pragma GCC diagnostic pop

// The one-at-a-time loop, which every processor runs.
template <typename T>
[[gnu::flatten]] void run_tests_one_at_a_time(const TestPlan<T>& plan) noexcept {
    run_tests<OneLane<T>>(plan);
}

// The widest loops the processor runs, at most `cap`.
inline qv::SimdLevel loop_width([[maybe_unused]] qv::SimdLevel cap) noexcept {
#if defined(TAVRICK_HAVE_WIDE_TESTS)
    const qv::SimdLevel offered = __builtin_cpu_supports("avx512f") ? qv::SimdLevel::Avx512
                                  : __builtin_cpu_supports("avx2")  ? qv::SimdLevel::Avx2
                                                                    : qv::SimdLevel::Scalar;
    return std::min(cap, offered);
#else
    return qv::SimdLevel::Scalar;
#endif
}

#if defined(TAVRICK_HAVE_WIDE_TESTS)

// The wide lanes address samples by 32-bit byte offsets from the keypoint:
// every offset must fit, whatever the orientation.
template <typename T>
bool offsets_fit_32_bits(const TestPlan<T>& plan) noexcept {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
    const std::int64_t stride = plan.image_row_stride;
    return stride >= 0 && stride <= kLimit / (plan.radius + 1) - Py_ssize_t{sizeof(T)};
}

// Where a keypoint's samples are gathered from. Only base + offset, a
// checked sample, is ever read; the base itself may lie just outside the
// image, so it is formed as an address rather than by pointer arithmetic.
template <typename T>
[[gnu::always_inline]] inline const T* gather_base(const char* image,
                                                   Py_ssize_t centre) noexcept {
    return reinterpret_cast<const T*>(reinterpret_cast<std::uintptr_t>(image) +
                                      static_cast<std::uintptr_t>(centre));
}

// The offsets are small (the orientations are finite), so 32 bits hold the
// rounded ones; round() is round_offset lane by lane, x + copysign(0.5, x)
// truncated. A row stride that offsets_fit_32_bits accepts fits as well.

template <typename T>
struct Avx2Lanes;

template <>
struct Avx2Lanes<float> {
    using Reals = __m256;
    using Offsets = __m256i;
    static constexpr int kCount = 8;

    [[gnu::target("avx2")]] static Reals broadcast(float x) noexcept { return _mm256_set1_ps(x); }
    [[gnu::target("avx2")]] static Reals load(const float* at) noexcept {
        return _mm256_loadu_ps(at);
    }
    [[gnu::target("avx2")]] static Offsets round(Reals x) noexcept {
        const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
        return _mm256_cvttps_epi32(_mm256_add_ps(x, _mm256_or_ps(_mm256_set1_ps(0.5f), sign)));
    }
    [[gnu::target("avx2")]] static Offsets byte_offsets(Offsets row, Offsets col,
                                                        Py_ssize_t row_stride) noexcept {
        const __m256i stride = _mm256_set1_epi32(static_cast<std::int32_t>(row_stride));
        return _mm256_add_epi32(_mm256_mullo_epi32(row, stride), _mm256_slli_epi32(col, 2));
    }
    [[gnu::target("avx2")]] static Reals gather(const char* image, Py_ssize_t centre,
                                                Offsets at) noexcept {
        return _mm256_i32gather_ps(gather_base<float>(image, centre), at, 1);
    }
    [[gnu::target("avx2")]] static unsigned less(Reals x, Reals y) noexcept {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, y, _CMP_LT_OQ)));
    }
};

template <>
struct Avx2Lanes<double> {
    using Reals = __m256d;
    using Offsets = __m128i;
    static constexpr int kCount = 4;

    [[gnu::target("avx2")]] static Reals broadcast(double x) noexcept {
        return _mm256_set1_pd(x);
    }
    [[gnu::target("avx2")]] static Reals load(const double* at) noexcept {
        return _mm256_loadu_pd(at);
    }
    [[gnu::target("avx2")]] static Offsets round(Reals x) noexcept {
        const __m256d sign = _mm256_and_pd(x, _mm256_set1_pd(-0.0));
        return _mm256_cvttpd_epi32(_mm256_add_pd(x, _mm256_or_pd(_mm256_set1_pd(0.5), sign)));
    }
    [[gnu::target("avx2")]] static Offsets byte_offsets(Offsets row, Offsets col,
                                                        Py_ssize_t row_stride) noexcept {
        const __m128i stride = _mm_set1_epi32(static_cast<std::int32_t>(row_stride));
        return _mm_add_epi32(_mm_mullo_epi32(row, stride), _mm_slli_epi32(col, 3));
    }
    // The masked form with every lane on: the plain one leaves its unused
    // source operand undefined, which the compiler warns about.
    [[gnu::target("avx2")]] static Reals gather(const char* image, Py_ssize_t centre,
                                                Offsets at) noexcept {
        const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), gather_base<double>(image, centre),
                                        at, all, 1);
    }
    [[gnu::target("avx2")]] static unsigned less(Reals x, Reals y) noexcept {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x, y, _CMP_LT_OQ)));
    }
};

// The zero-masked forms of some AVX-512 operations are used with every lane
// on: their plain forms start from an undefined register, which the compiler
// wrongly warns may be used uninitialised. The sign for round() is taken by
// integer operations, which AVX-512F has for every width.
constexpr __mmask16 kAllLanes16 = 0xFFFF;
constexpr __mmask8 kAllLanes8 = 0xFF;

template <typename T>
struct Avx512Lanes;

template <>
struct Avx512Lanes<float> {
    using Reals = __m512;
    using Offsets = __m512i;
    static constexpr int kCount = 16;

    [[gnu::target("avx512f")]] static Reals broadcast(float x) noexcept {
        return _mm512_set1_ps(x);
    }
    [[gnu::target("avx512f")]] static Reals load(const float* at) noexcept {
        return _mm512_loadu_ps(at);
    }
    [[gnu::target("avx512f")]] static Offsets round(Reals x) noexcept {
        const __m512i sign =
            _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN));
        const __m512 half = _mm512_castsi512_ps(
            _mm512_or_si512(_mm512_castps_si512(_mm512_set1_ps(0.5f)), sign));
        return _mm512_maskz_cvttps_epi32(kAllLanes16, _mm512_add_ps(x, half));
    }
    [[gnu::target("avx512f")]] static Offsets byte_offsets(Offsets row, Offsets col,
                                                           Py_ssize_t row_stride) noexcept {
        const __m512i stride = _mm512_set1_epi32(static_cast<std::int32_t>(row_stride));
        return _mm512_add_epi32(_mm512_mullo_epi32(row, stride),
                                _mm512_maskz_slli_epi32(kAllLanes16, col, 2));
    }
    [[gnu::target("avx512f")]] static Reals gather(const char* image, Py_ssize_t centre,
                                                   Offsets at) noexcept {
        return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAllLanes16, at,
                                        gather_base<float>(image, centre), 1);
    }
    [[gnu::target("avx512f")]] static unsigned less(Reals x, Reals y) noexcept {
        return _mm512_cmp_ps_mask(x, y, _CMP_LT_OQ);
    }
};

template <>
struct Avx512Lanes<double> {
    using Reals = __m512d;
    using Offsets = __m256i;
    static constexpr int kCount = 8;

    [[gnu::target("avx512f")]] static Reals broadcast(double x) noexcept {
        return _mm512_set1_pd(x);
    }
    [[gnu::target("avx512f")]] static Reals load(const double* at) noexcept {
        return _mm512_loadu_pd(at);
    }
    [[gnu::target("avx512f")]] static Offsets round(Reals x) noexcept {
        const __m512i sign =
            _mm512_and_si512(_mm512_castpd_si512(x), _mm512_set1_epi64(INT64_MIN));
        const __m512d half = _mm512_castsi512_pd(
            _mm512_or_si512(_mm512_castpd_si512(_mm512_set1_pd(0.5)), sign));
        return _mm512_maskz_cvttpd_epi32(kAllLanes8, _mm512_add_pd(x, half));
    }
    [[gnu::target("avx512f")]] static Offsets byte_offsets(Offsets row, Offsets col,
                                                           Py_ssize_t row_stride) noexcept {
        const __m256i stride = _mm256_set1_epi32(static_cast<std::int32_t>(row_stride));
        return _mm256_add_epi32(_mm256_mullo_epi32(row, stride), _mm256_slli_epi32(col, 3));
    }
    [[gnu::target("avx512f")]] static Reals gather(const char* image, Py_ssize_t centre,
                                                   Offsets at) noexcept {
        return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), kAllLanes8, at,
                                        gather_base<double>(image, centre), 1);
    }
    [[gnu::target("avx512f")]] static unsigned less(Reals x, Reals y) noexcept {
        return _mm512_cmp_pd_mask(x, y, _CMP_LT_OQ);
    }
};

// The wide loops, each compiled for its lanes' instruction set. The generic
// steps are always inlined into them; the lanes' operations cannot be marked
// so (the compiler would first try them in the steps' own bodies, compiled
// for the baseline, and refuse), so flatten inlines them here.
template <typename T>
[[gnu::target("avx2"), gnu::flatten]] void run_tests_avx2(const TestPlan<T>& plan) noexcept {
    run_tests<Avx2Lanes<T>>(plan);
}

template <typename T>
[[gnu::target("avx512f"), gnu::flatten]] void run_tests_avx512(
    const TestPlan<T>& plan) noexcept {
    run_tests<Avx512Lanes<T>>(plan);
}

#endif  // TAVRICK_HAVE_WIDE_TESTS

// The loops, as wide as `width` (the choice of loop_width at import) and the
// image allow.
template <typename T>
void run_all_tests(const TestPlan<T>& plan, [[maybe_unused]] qv::SimdLevel width) noexcept {
#if defined(TAVRICK_HAVE_WIDE_TESTS)
    if (offsets_fit_32_bits(plan)) {
        switch (width) {
            case qv::SimdLevel::Avx512: return run_tests_avx512(plan);
            case qv::SimdLevel::Avx2: return run_tests_avx2(plan);
            case qv::SimdLevel::Scalar: break;
        }
    }
#endif
    run_tests_one_at_a_time(plan);
}

}  // namespace tavrick
