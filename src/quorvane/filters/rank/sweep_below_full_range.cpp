// The sweeps of _core for a bin_count below the full range of the image
// type, which keep every histogram index below bin_count.
#include "rank_core.h"

#include <cstdint>

namespace brennik {

template <typename Out, typename In>
SweepFunction<Out, In> sweep_below_full_range(Py_ssize_t bin_count) noexcept {
    if (bin_count > 0) return &sweep<Out, In, Bins::kClamped>;
    return &sweep<Out, In, Bins::kNone>;
}

// One for each published specialization of _core.
using U8 = std::uint8_t;
using U16 = std::uint16_t;
template SweepFunction<U8, U8> sweep_below_full_range<U8, U8>(Py_ssize_t) noexcept;
template SweepFunction<U8, U16> sweep_below_full_range<U8, U16>(Py_ssize_t) noexcept;
template SweepFunction<U16, U8> sweep_below_full_range<U16, U8>(Py_ssize_t) noexcept;
template SweepFunction<U16, U16> sweep_below_full_range<U16, U16>(Py_ssize_t) noexcept;
template SweepFunction<float, U8> sweep_below_full_range<float, U8>(Py_ssize_t) noexcept;
template SweepFunction<float, U16> sweep_below_full_range<float, U16>(Py_ssize_t) noexcept;
template SweepFunction<double, U8> sweep_below_full_range<double, U8>(Py_ssize_t) noexcept;
template SweepFunction<double, U16> sweep_below_full_range<double, U16>(Py_ssize_t) noexcept;

}  // namespace brennik
