#include "window_reach.h"

#include <algorithm>
#include <cstddef>

namespace brennik {

void WindowReach::Axis::cover(Py_ssize_t footprint_extent, Py_ssize_t footprint_centre,
                              Py_ssize_t extent) noexcept {
    image_extent = extent;
    const Py_ssize_t first =
        std::max<Py_ssize_t>(0, add_saturated(footprint_centre, -(extent - 1)));
    const Py_ssize_t last =
        std::min(footprint_extent - 1, add_saturated(footprint_centre, extent - 1));
    first_cell = first;
    cells_count = first <= last ? last - first + 1 : 0;
    centre = footprint_centre - first;
}

WindowReach::Span WindowReach::Axis::pixels(Span cells) const noexcept {
    // Table index t counts the pixels [t - centre, t - centre + image_extent - 1].
    const Py_ssize_t first = add_saturated(cells.first, -centre);
    const Py_ssize_t last = add_saturated(add_saturated(cells.last, -centre), image_extent - 1);
    return {std::max<Py_ssize_t>(0, first), std::min(image_extent - 1, last)};
}

int WindowReach::build(const qv::ArrayView& neighbourhood, Py_ssize_t centre_r,
                       Py_ssize_t centre_c, Py_ssize_t rows, Py_ssize_t cols) noexcept {
    rows_.cover(neighbourhood.extents[0], centre_r, rows);
    cols_.cover(neighbourhood.extents[1], centre_c, cols);
    if (rows_.cells_count == 0 || cols_.cells_count == 0) return 0;  // every span is empty
    if (allocate() < 0) return -1;
    count(neighbourhood);
    find_reached();
    return 0;
}

// Sizes in size_t, where one more than any extent still fits; a table past
// what PyMem can hand out fails as any allocation would.
int WindowReach::allocate() noexcept {
    const std::size_t height = static_cast<std::size_t>(rows_.cells_count) + 1;
    const std::size_t width = static_cast<std::size_t>(cols_.cells_count) + 1;
    std::size_t entries, bytes;
    const bool fits = !__builtin_mul_overflow(height, width, &entries) &&
                      !__builtin_mul_overflow(entries, sizeof(Py_ssize_t), &bytes) &&
                      bytes <= static_cast<std::size_t>(PY_SSIZE_T_MAX);
    counts_ = fits ? static_cast<Py_ssize_t*>(PyMem_Malloc(bytes)) : nullptr;
    if (!counts_) {
        PyErr_NoMemory();
        return -1;
    }
    width_ = static_cast<Py_ssize_t>(width);
    return 0;
}

void WindowReach::count(const qv::ArrayView& neighbourhood) noexcept {
    Py_ssize_t* above = counts_;
    std::fill_n(above, width_, Py_ssize_t{0});
    for (Py_ssize_t a = 0; a < rows_.cells_count; ++a) {
        const char* cells = neighbourhood.data +
                            (rows_.first_cell + a) * neighbourhood.strides[0] + cols_.first_cell;
        Py_ssize_t* sums = above + width_;
        Py_ssize_t in_row = 0;
        sums[0] = 0;
        for (Py_ssize_t b = 0; b < cols_.cells_count; ++b) {
            in_row += cells[b] != 0;
            sums[b + 1] = above[b + 1] + in_row;
        }
        above = sums;
    }
}

// The first and last table rows and columns that hold a nonzero cell give
// the box of the reach.
void WindowReach::find_reached() noexcept {
    const Py_ssize_t height = rows_.cells_count, width = cols_.cells_count;
    if (at(height, width) == 0) return;  // no nonzero cell: nothing is reached
    auto in_row = [&](Py_ssize_t a) { return at(a + 1, width) - at(a, width); };
    auto in_col = [&](Py_ssize_t b) { return at(height, b + 1) - at(height, b); };
    Span rows{0, height - 1}, cols{0, width - 1};
    while (in_row(rows.first) == 0) ++rows.first;
    while (in_row(rows.last) == 0) --rows.last;
    while (in_col(cols.first) == 0) ++cols.first;
    while (in_col(cols.last) == 0) --cols.last;
    reached_rows_ = rows_.pixels(rows);
    reached_cols_ = cols_.pixels(cols);
}

}  // namespace brennik
