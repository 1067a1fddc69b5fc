// The checks and the failure exit that all specializations of _core share.
#include "rank_core.h"

namespace brennik {
namespace {

// Raise the cached builtin with `message` (stolen; null when making it
// failed, whose error then stands) and return where the check stands.
QV_COLD qv::FailedAt assertion_failed(
    int line, PyObject* message,
    std::source_location where = std::source_location::current()) {
    frame().raise_builtin(kAssertionError, message);
    return qv::failed_at(line, where);
}

// Raises the cached ValueError with `message` (stolen) at `line`. Unlike check_centre's
// assertions, these limits hold even when Python runs with -O.
QV_COLD qv::FailedAt limit_broken(int line, PyObject* message,
                                  std::source_location where = std::source_location::current()) {
    frame().raise_builtin(kValueError, message);
    return qv::failed_at(line, where);
}

}  // namespace

// Adds a traceback entry naming _core at the failure's line, then gives up the working arrays. A
// null workspace covers failures before any arrays were built.
void core_failed(qv::FailedAt failure, Workspace* workspace) noexcept {
    frame().traceback(kCoreEntry, failure);
    if (workspace) workspace->release();
}

qv::FailedAt check_centre(Py_ssize_t centre_r, Py_ssize_t centre_c, Py_ssize_t srows,
                          Py_ssize_t scols) noexcept {
    // Under -O these checks are skipped, as an assert statement would be, so bad centres then go
    // unchecked here.
    if (Py_OptimizeFlag) return {};
    if (!(centre_r >= 0))
        return assertion_failed(kLineCentreRowNegative,
                                PyUnicode_FromFormat("centre_r %zd < 0", centre_r));
    if (!(centre_c >= 0))
        return assertion_failed(kLineCentreColNegative,
                                PyUnicode_FromFormat("centre_c %zd < 0", centre_c));
    // Example: with srows 3, a centre_r of 3 fails here with "centre_r 3 >= srows 3".
    if (!(centre_r < srows))
        return assertion_failed(
            kLineCentreRowBeyond,
            PyUnicode_FromFormat("centre_r %zd >= srows %zd", centre_r, srows));
    if (!(centre_c < scols))
        return assertion_failed(
            kLineCentreColBeyond,
            PyUnicode_FromFormat("centre_c %zd >= scols %zd", centre_c, scols));
    return {};
}

// Checks the layouts that the lock-free sweep relies on. It returns the first broken limit as a
// ValueError at that argument's line, or an empty FailedAt when all of them hold.
qv::FailedAt check_shapes(const ArrayView& neighbourhood, const ArrayView& image,
                          Py_ssize_t in_item_size, const ArrayView& mask, const ArrayView& output,
                          Py_ssize_t out_item_size) noexcept {
    // The sweep reads the footprint and the image a row at a time, cell c at
    // c elements from the row's start. A single column, or no cell at all,
    // has no column stride to obey.
    if (neighbourhood.extents[0] > 0 && neighbourhood.extents[1] > 1 &&
        neighbourhood.strides[1] != 1)
        return limit_broken(kLineNeighbourhood,
                            PyUnicode_FromFormat("neighbourhood must have contiguous rows of "
                                                 "bytes (column stride %zd)",
                                                 neighbourhood.strides[1]));
    const Py_ssize_t rows = image.extents[0], cols = image.extents[1];
    // An empty image, or one with no data, is rejected before any stride is looked at.
    if (rows < 1 || cols < 1 || !image.data)
        return limit_broken(kLineImage,
                            PyUnicode_FromFormat("image has no pixels (%zd x %zd)", rows, cols));
    // A single column has no column stride to obey. Otherwise the stride must equal the element
    // size: 2 bytes for uint16, 8 for double.
    if (cols > 1 && image.strides[1] != in_item_size)
        return limit_broken(kLineImage,
                            PyUnicode_FromFormat("image must have contiguous rows (column "
                                                 "stride %zd, element size %zd)",
                                                 image.strides[1], in_item_size));
    // A mask of None means no mask at all and skips this check.
    if (mask.owner != Py_None) {
        // The mask must match the image exactly, one byte per cell, row-major. For a 4 x 5 image,
        // its strides must be (5, 1).
        const bool fits = mask.data && mask.extents[0] == rows && mask.extents[1] == cols &&
                          (cols == 1 || mask.strides[1] == 1) &&
                          (rows == 1 || mask.strides[0] == cols);
        if (!fits)
            return limit_broken(
                kLineMask, PyUnicode_FromFormat("mask must be a row-major contiguous %zd x %zd "
                                                "array of bytes, the image's shape",
                                                rows, cols));
    }
    const Py_ssize_t depth = output.extents[2];
    // The output may be larger than the image. A depth of 0 or 1 needs no last-axis stride check,
    // while a negative depth always fails.
    const bool covers = output.data && output.extents[0] >= rows && output.extents[1] >= cols &&
                        depth >= 0 && (depth <= 1 || output.strides[2] == out_item_size);
    if (!covers)
        return limit_broken(kLineOutput,
                            PyUnicode_FromFormat("output must cover the %zd x %zd image with a "
                                                 "contiguous last axis",
                                                 rows, cols));
    return {};
}

// Raises ValueError at kLineBinCount, naming the pixel's value, its row and column, and the
// bin_count it exceeded.
qv::FailedAt value_too_large(unsigned value, Py_ssize_t r, Py_ssize_t c,
                             Py_ssize_t bin_count) noexcept {
    return limit_broken(kLineBinCount,
                        PyUnicode_FromFormat("image value %u at (%zd, %zd) has no histogram bin "
                                             "(bin_count %zd)",
                                             value, r, c, bin_count));
}

}  // namespace brennik
