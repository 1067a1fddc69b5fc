// The loops of the rotated intensity tests several tests at a time, for
// processors with AVX2 (eight tests a step) or AVX-512 (sixteen in single
// precision, eight in double). The lanes do the very operations of the
// one-at-a-time loop, each rounded to T on its own (no fused multiply-add),
// so all give the same bits; the one-at-a-time loop finishes the tests left
// over at the end of each keypoint.
#pragma once

#include "rotated_tests.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TAVRICK_HAVE_WIDE_TESTS 1
#endif

namespace tavrick {

#if defined(TAVRICK_HAVE_WIDE_TESTS)

enum class Width { One, Avx2, Avx512 };

// The widest loops the processor runs.
inline Width processor_width() noexcept {
    static const Width width = __builtin_cpu_supports("avx512f") ? Width::Avx512
                               : __builtin_cpu_supports("avx2")  ? Width::Avx2
                                                                 : Width::One;
    return width;
}

// The wide loops address samples by 32-bit byte offsets from the keypoint:
// every offset must fit, whatever the orientation.
template <typename T>
bool offsets_fit_32_bits(const TestPlan<T>& plan) noexcept {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
    const std::int64_t stride = plan.image_row_stride;
    return stride >= 0 && stride <= kLimit / (plan.radius + 1) - Py_ssize_t{sizeof(T)};
}

// Byte masks for comparison bits: bit k set gives 0xFF in byte k.
constexpr std::array<std::uint64_t, 256> make_byte_masks() {
    std::array<std::uint64_t, 256> masks{};
    for (unsigned bits = 0; bits < 256; ++bits)
        for (unsigned k = 0; k < 8; ++k)
            if (bits & (1u << k)) masks[bits] |= std::uint64_t{0xFF} << (8 * k);
    return masks;
}
inline constexpr std::array<std::uint64_t, 256> kByteMasks = make_byte_masks();

// Records the outcomes of eight tests from their comparison bits, as
// record() does one by one.
[[gnu::always_inline]] inline void record_eight(unsigned char* out, unsigned bits) noexcept {
    const std::uint64_t mask = kByteMasks[bits & 0xFF];
    std::uint64_t entries;
    std::memcpy(&entries, out, sizeof entries);
    entries = (entries & ~mask) | (mask & 0x0101010101010101ull);
    std::memcpy(out, &entries, sizeof entries);
}

// Where a keypoint's samples are gathered from. Only base + offset, a
// checked sample, is ever read; the base itself may lie just outside the
// image, so it is formed as an address rather than by pointer arithmetic.
template <typename T>
[[gnu::always_inline]] inline const T* gather_base(const TestPlan<T>& plan,
                                                   const Keypoint<T>& k) noexcept {
    return reinterpret_cast<const T*>(reinterpret_cast<std::uintptr_t>(plan.image) +
                                      static_cast<std::uintptr_t>(centre_of(plan, k)));
}

// ---- AVX2 -----------------------------------------------------------------

// round_offset lane by lane: x + copysign(0.5, x), truncated. The offsets
// are small (the orientations are finite), so 32 bits hold them.
__attribute__((target("avx2"))) inline __m256i round_lanes(__m256 x) noexcept {
    const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(x, _mm256_or_ps(_mm256_set1_ps(0.5f), sign)));
}

__attribute__((target("avx2"))) inline __m128i round_lanes(__m256d x) noexcept {
    const __m256d sign = _mm256_and_pd(x, _mm256_set1_pd(-0.0));
    return _mm256_cvttpd_epi32(_mm256_add_pd(x, _mm256_or_pd(_mm256_set1_pd(0.5), sign)));
}

// The byte offsets from the keypoint of the points (a, b) of eight tests, as
// turn_point and sample() compute them one by one.
__attribute__((target("avx2"))) inline __m256i byte_offsets(__m256 sin_a, __m256 cos_a,
                                                            const float* a_at, const float* b_at,
                                                            __m256i row_stride) noexcept {
    const __m256 a = _mm256_loadu_ps(a_at), b = _mm256_loadu_ps(b_at);
    const __m256 row = _mm256_add_ps(_mm256_mul_ps(sin_a, a), _mm256_mul_ps(cos_a, b));
    const __m256 col = _mm256_sub_ps(_mm256_mul_ps(cos_a, a), _mm256_mul_ps(sin_a, b));
    return _mm256_add_epi32(_mm256_mullo_epi32(round_lanes(row), row_stride),
                            _mm256_slli_epi32(round_lanes(col), 2));
}

// The same for four tests in double precision.
__attribute__((target("avx2"))) inline __m128i byte_offsets(__m256d sin_a, __m256d cos_a,
                                                            const double* a_at,
                                                            const double* b_at,
                                                            __m128i row_stride) noexcept {
    const __m256d a = _mm256_loadu_pd(a_at), b = _mm256_loadu_pd(b_at);
    const __m256d row = _mm256_add_pd(_mm256_mul_pd(sin_a, a), _mm256_mul_pd(cos_a, b));
    const __m256d col = _mm256_sub_pd(_mm256_mul_pd(cos_a, a), _mm256_mul_pd(sin_a, b));
    return _mm_add_epi32(_mm_mullo_epi32(round_lanes(row), row_stride),
                         _mm_slli_epi32(round_lanes(col), 3));
}

// The outcomes of tests j..j+3 in double precision as comparison bits.
__attribute__((target("avx2"))) inline unsigned compare_four(const double* base, __m256d sin_a,
                                                             __m256d cos_a,
                                                             const Pattern<double>& p,
                                                             Py_ssize_t j,
                                                             __m128i row_stride) noexcept {
    const __m128i at0 = byte_offsets(sin_a, cos_a, p.a0 + j, p.b0 + j, row_stride);
    const __m128i at1 = byte_offsets(sin_a, cos_a, p.a1 + j, p.b1 + j, row_stride);
    // The masked form with every lane on: the plain one leaves its unused
    // source operand undefined, which the compiler warns about.
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256d s0 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, at0, all, 1);
    const __m256d s1 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, at1, all, 1);
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(s0, s1, _CMP_LT_OQ)));
}

__attribute__((target("avx2"))) inline void run_tests_avx2(const TestPlan<float>& plan) noexcept {
    const Pattern<float> p = plan.pattern;
    const Py_ssize_t tests = plan.test_count, wide_end = tests - tests % 8;
    const __m256i row_stride =
        _mm256_set1_epi32(static_cast<std::int32_t>(plan.image_row_stride));
    for (Py_ssize_t i = 0; i < plan.keypoint_count; ++i) {
        prefetch_patch(plan, i + kPrefetchAhead);
        const Keypoint<float>& k = plan.keypoints[i];
        const Turn<float> t = turn_by(k.angle);
        const float* const base = gather_base(plan, k);
        unsigned char* const out = table_row(plan, k);
        const __m256 sin_a = _mm256_set1_ps(t.sin_a), cos_a = _mm256_set1_ps(t.cos_a);
        for (Py_ssize_t j = 0; j < wide_end; j += 8) {
            const __m256i at0 = byte_offsets(sin_a, cos_a, p.a0 + j, p.b0 + j, row_stride);
            const __m256i at1 = byte_offsets(sin_a, cos_a, p.a1 + j, p.b1 + j, row_stride);
            const __m256 s0 = _mm256_i32gather_ps(base, at0, 1);
            const __m256 s1 = _mm256_i32gather_ps(base, at1, 1);
            record_eight(out + j, static_cast<unsigned>(
                                      _mm256_movemask_ps(_mm256_cmp_ps(s0, s1, _CMP_LT_OQ))));
        }
        run_keypoint_tests(plan, t, centre_of(plan, k), out, wide_end, tests);
    }
}

__attribute__((target("avx2"))) inline void run_tests_avx2(
    const TestPlan<double>& plan) noexcept {
    const Pattern<double> p = plan.pattern;
    const Py_ssize_t tests = plan.test_count, wide_end = tests - tests % 8;
    const __m128i row_stride = _mm_set1_epi32(static_cast<std::int32_t>(plan.image_row_stride));
    for (Py_ssize_t i = 0; i < plan.keypoint_count; ++i) {
        prefetch_patch(plan, i + kPrefetchAhead);
        const Keypoint<double>& k = plan.keypoints[i];
        const Turn<double> t = turn_by(k.angle);
        const double* const base = gather_base(plan, k);
        unsigned char* const out = table_row(plan, k);
        const __m256d sin_a = _mm256_set1_pd(t.sin_a), cos_a = _mm256_set1_pd(t.cos_a);
        for (Py_ssize_t j = 0; j < wide_end; j += 8) {
            const unsigned low = compare_four(base, sin_a, cos_a, p, j, row_stride);
            const unsigned high = compare_four(base, sin_a, cos_a, p, j + 4, row_stride);
            record_eight(out + j, low | high << 4);
        }
        run_keypoint_tests(plan, t, centre_of(plan, k), out, wide_end, tests);
    }
}

// ---- AVX-512 --------------------------------------------------------------

#define TAVRICK_AVX512 __attribute__((target("avx512f")))

// The zero-masked forms of some operations are used with every lane on:
// their plain forms start from an undefined register, which the compiler
// wrongly warns may be used uninitialised.
constexpr __mmask16 kAllLanes16 = 0xFFFF;
constexpr __mmask8 kAllLanes8 = 0xFF;

// round_offset lane by lane, as above; the sign is taken by integer
// operations, which AVX-512F has for every width.
TAVRICK_AVX512 inline __m512i round_lanes(__m512 x) noexcept {
    const __m512i sign = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN));
    const __m512 half = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_castps_si512(_mm512_set1_ps(0.5f)), sign));
    return _mm512_maskz_cvttps_epi32(kAllLanes16, _mm512_add_ps(x, half));
}

TAVRICK_AVX512 inline __m256i round_lanes(__m512d x) noexcept {
    const __m512i sign = _mm512_and_si512(_mm512_castpd_si512(x), _mm512_set1_epi64(INT64_MIN));
    const __m512d half = _mm512_castsi512_pd(
        _mm512_or_si512(_mm512_castpd_si512(_mm512_set1_pd(0.5)), sign));
    return _mm512_maskz_cvttpd_epi32(kAllLanes8, _mm512_add_pd(x, half));
}

TAVRICK_AVX512 inline __m512i byte_offsets(__m512 sin_a, __m512 cos_a, const float* a_at,
                                           const float* b_at, __m512i row_stride) noexcept {
    const __m512 a = _mm512_loadu_ps(a_at), b = _mm512_loadu_ps(b_at);
    const __m512 row = _mm512_add_ps(_mm512_mul_ps(sin_a, a), _mm512_mul_ps(cos_a, b));
    const __m512 col = _mm512_sub_ps(_mm512_mul_ps(cos_a, a), _mm512_mul_ps(sin_a, b));
    return _mm512_add_epi32(_mm512_mullo_epi32(round_lanes(row), row_stride),
                            _mm512_maskz_slli_epi32(kAllLanes16, round_lanes(col), 2));
}

TAVRICK_AVX512 inline __m256i byte_offsets(__m512d sin_a, __m512d cos_a, const double* a_at,
                                           const double* b_at, __m256i row_stride) noexcept {
    const __m512d a = _mm512_loadu_pd(a_at), b = _mm512_loadu_pd(b_at);
    const __m512d row = _mm512_add_pd(_mm512_mul_pd(sin_a, a), _mm512_mul_pd(cos_a, b));
    const __m512d col = _mm512_sub_pd(_mm512_mul_pd(cos_a, a), _mm512_mul_pd(sin_a, b));
    return _mm256_add_epi32(_mm256_mullo_epi32(round_lanes(row), row_stride),
                            _mm256_slli_epi32(round_lanes(col), 3));
}

TAVRICK_AVX512 inline void run_tests_avx512(const TestPlan<float>& plan) noexcept {
    const Pattern<float> p = plan.pattern;
    const Py_ssize_t tests = plan.test_count, wide_end = tests - tests % 16;
    const __m512i row_stride =
        _mm512_set1_epi32(static_cast<std::int32_t>(plan.image_row_stride));
    for (Py_ssize_t i = 0; i < plan.keypoint_count; ++i) {
        prefetch_patch(plan, i + kPrefetchAhead);
        const Keypoint<float>& k = plan.keypoints[i];
        const Turn<float> t = turn_by(k.angle);
        const float* const base = gather_base(plan, k);
        unsigned char* const out = table_row(plan, k);
        const __m512 sin_a = _mm512_set1_ps(t.sin_a), cos_a = _mm512_set1_ps(t.cos_a);
        const __m512 zero = _mm512_setzero_ps();
        for (Py_ssize_t j = 0; j < wide_end; j += 16) {
            const __m512i at0 = byte_offsets(sin_a, cos_a, p.a0 + j, p.b0 + j, row_stride);
            const __m512i at1 = byte_offsets(sin_a, cos_a, p.a1 + j, p.b1 + j, row_stride);
            const __m512 s0 = _mm512_mask_i32gather_ps(zero, kAllLanes16, at0, base, 1);
            const __m512 s1 = _mm512_mask_i32gather_ps(zero, kAllLanes16, at1, base, 1);
            const unsigned bits = _mm512_cmp_ps_mask(s0, s1, _CMP_LT_OQ);
            record_eight(out + j, bits);
            record_eight(out + j + 8, bits >> 8);
        }
        run_keypoint_tests(plan, t, centre_of(plan, k), out, wide_end, tests);
    }
}

TAVRICK_AVX512 inline void run_tests_avx512(const TestPlan<double>& plan) noexcept {
    const Pattern<double> p = plan.pattern;
    const Py_ssize_t tests = plan.test_count, wide_end = tests - tests % 8;
    const __m256i row_stride =
        _mm256_set1_epi32(static_cast<std::int32_t>(plan.image_row_stride));
    for (Py_ssize_t i = 0; i < plan.keypoint_count; ++i) {
        prefetch_patch(plan, i + kPrefetchAhead);
        const Keypoint<double>& k = plan.keypoints[i];
        const Turn<double> t = turn_by(k.angle);
        const double* const base = gather_base(plan, k);
        unsigned char* const out = table_row(plan, k);
        const __m512d sin_a = _mm512_set1_pd(t.sin_a), cos_a = _mm512_set1_pd(t.cos_a);
        const __m512d zero = _mm512_setzero_pd();
        for (Py_ssize_t j = 0; j < wide_end; j += 8) {
            const __m256i at0 = byte_offsets(sin_a, cos_a, p.a0 + j, p.b0 + j, row_stride);
            const __m256i at1 = byte_offsets(sin_a, cos_a, p.a1 + j, p.b1 + j, row_stride);
            const __m512d s0 = _mm512_mask_i32gather_pd(zero, kAllLanes8, at0, base, 1);
            const __m512d s1 = _mm512_mask_i32gather_pd(zero, kAllLanes8, at1, base, 1);
            record_eight(out + j, _mm512_cmp_pd_mask(s0, s1, _CMP_LT_OQ));
        }
        run_keypoint_tests(plan, t, centre_of(plan, k), out, wide_end, tests);
    }
}

#undef TAVRICK_AVX512

#endif  // TAVRICK_HAVE_WIDE_TESTS

// The loops, as wide as the processor and the image allow.
template <typename T>
void run_all_tests(const TestPlan<T>& plan) noexcept {
#if defined(TAVRICK_HAVE_WIDE_TESTS)
    if (offsets_fit_32_bits(plan)) {
        switch (processor_width()) {
            case Width::Avx512: return run_tests_avx512(plan);
            case Width::Avx2: return run_tests_avx2(plan);
            case Width::One: break;
        }
    }
#endif
    run_tests(plan);
}

}  // namespace tavrick
