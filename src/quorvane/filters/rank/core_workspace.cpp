#include "core_workspace.h"

#include "brennik_state.h"

#include "frame/global_lookup.h"
#include "frame/lock_release.h"

#include <algorithm>
#include <limits>

namespace brennik {
namespace {

using qv::ArrayView;
using qv::GlobalSite;

constexpr qv::ViewDecl kMapDecl{&qv::kUnsignedChar, 2, qv::Layout::Strided, true};
constexpr qv::ViewDecl kIntpDecl{&qv::kPySsize, 1, qv::Layout::Contiguous, true};

// Source lines of the statements, here and in build(): like every line
// _core's traceback entries name, a contract published to callers, not
// places in any file of this source.
constexpr int kLineHistogram = 105;
constexpr int kOffsetLines[2 * kEdgeCount] = {111, 112, 114, 115, 117, 118, 120, 121};

// Each use of `np` is a look-up site of its own: two per statement.
GlobalSite g_map_sites[kEdgeCount][2][2];  // [map][stack or map statement][first or second use]
GlobalSite g_histogram_sites[2];
GlobalSite g_offset_sites[2 * kEdgeCount][2];

PyObject* np_at(GlobalSite& site) {
    return qv::look_up_global(frame().dict(), frame().builtins_module(), constants().np.get(),
                              site);
}

// `np.<name>` looked up through `site`.
PyObject* numpy_attr(GlobalSite& site, PyObject* name) {
    Ref np = Ref::steal(np_at(site));
    if (!np) return nullptr;
    return PyObject_GetAttr(np.get(), name);
}

// A working array whose extents are not the ones asked for: what a stand-in
// for np can hand back, and what the lock-free phase would read or write
// past. ValueError with `message` (stolen) at the statement's `line`.
QV_COLD qv::FailedAt made_misshapen(int line, PyObject* message,
                                    std::source_location where = std::source_location::current()) {
    frame().raise_builtin(kValueError, message);
    return qv::failed_at(line, where);
}

}  // namespace

// stacked = np.hstack((nb, np.zeros((srows, 1)))) and the like, then
// map = (np.diff(stacked, axis=k) <op> 0).view(np.uint8).
qv::FailedAt Workspace::build_map(int map, int stack_line, int map_line, bool nb_first,
                                  bool horizontal, int comparison) {
    Constants& k = constants();
    GlobalSite(&sites)[2][2] = g_map_sites[map];
    {
        Ref stack =
            Ref::steal(numpy_attr(sites[0][0], horizontal ? k.hstack.get() : k.vstack.get()));
        if (!stack) return qv::failed_at(stack_line);
        Ref items[2];
        auto wrap_neighbourhood = [&]() {
            return Ref::steal(qv::view_to_object(*neighbourhood_, 2));
        };
        auto make_zeros = [&]() -> Ref {
            Ref zeros = Ref::steal(numpy_attr(sites[0][1], k.zeros.get()));
            if (!zeros) return Ref();
            Ref extent = Ref::steal(PyLong_FromSsize_t(horizontal ? srows_ : scols_));
            if (!extent) return Ref();
            Ref shape = Ref::steal(horizontal ? PyTuple_Pack(2, extent.get(), k.one.get())
                                              : PyTuple_Pack(2, k.one.get(), extent.get()));
            if (!shape) return Ref();
            return Ref::steal(qv::call_python(zeros.get(), shape.get()));
        };
        if (nb_first) {
            items[0] = wrap_neighbourhood();
            if (!items[0]) return qv::failed_at(stack_line);
            items[1] = make_zeros();
        } else {
            items[0] = make_zeros();
            if (!items[0]) return qv::failed_at(stack_line);
            items[1] = wrap_neighbourhood();
        }
        if (!items[1]) return qv::failed_at(stack_line);
        Ref pair = Ref::steal(PyTuple_Pack(2, items[0].get(), items[1].get()));
        if (!pair) return qv::failed_at(stack_line);
        Ref result = Ref::steal(qv::call_python(stack.get(), pair.get()));
        if (!result) return qv::failed_at(stack_line);
        stacked_ = std::move(result);
    }
    Ref diff = Ref::steal(numpy_attr(sites[1][0], k.diff.get()));
    if (!diff) return qv::failed_at(map_line);
    Ref args = Ref::steal(PyTuple_Pack(1, stacked_.get()));
    if (!args) return qv::failed_at(map_line);
    Ref differences = Ref::steal(qv::call_python(
        diff.get(), args.get(), horizontal ? k.axis1_kwargs.get() : k.axis0_kwargs.get()));
    if (!differences) return qv::failed_at(map_line);
    Ref flags = Ref::steal(qv::compare_python(differences.get(), k.zero.get(), comparison));
    if (!flags) return qv::failed_at(map_line);
    Ref view = Ref::steal(PyObject_GetAttr(flags.get(), k.view.get()));
    if (!view) return qv::failed_at(map_line);
    Ref uint8 = Ref::steal(numpy_attr(sites[1][1], k.uint8.get()));
    if (!uint8) return qv::failed_at(map_line);
    Ref bytes = Ref::steal(qv::call_python(view.get(), uint8.get()));
    if (!bytes) return qv::failed_at(map_line);
    if (maps_[map].acquire(bytes.get(), kMapDecl) < 0) return qv::failed_at(map_line);
    const ArrayView& made = maps_[map].get();
    if (made.extents[0] != srows_ || made.extents[1] != scols_)
        return made_misshapen(map_line, PyUnicode_FromFormat(
                                            "np.diff made a %zd x %zd edge map; the %zd x %zd "
                                            "neighbourhood needs one of its own shape",
                                            made.extents[0], made.extents[1], srows_, scols_));
    return {};
}

// target = np.<zeros or empty>(length, dtype=np.intp), at `line`.
qv::FailedAt Workspace::build_intp(qv::ScopedView& target, PyObject* method, Py_ssize_t length,
                                   int line) {
    Constants& k = constants();
    GlobalSite* sites = &target == &histogram_
                            ? g_histogram_sites
                            : g_offset_sites[&target - offsets_];
    Ref make = Ref::steal(numpy_attr(sites[0], method));
    if (!make) return qv::failed_at(line);
    Ref size = Ref::steal(PyLong_FromSsize_t(length));
    if (!size) return qv::failed_at(line);
    Ref args = Ref::steal(PyTuple_Pack(1, size.get()));
    if (!args) return qv::failed_at(line);
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return qv::failed_at(line);
    Ref intp = Ref::steal(numpy_attr(sites[1], k.intp.get()));
    if (!intp || PyDict_SetItem(kwargs.get(), k.dtype.get(), intp.get()) < 0)
        return qv::failed_at(line);
    Ref array = Ref::steal(qv::call_python(make.get(), args.get(), kwargs.get()));
    if (!array) return qv::failed_at(line);
    if (target.acquire(array.get(), kIntpDecl) < 0) return qv::failed_at(line);
    if (target.get().extents[0] != length)
        return made_misshapen(line, PyUnicode_FromFormat("np.%U made %zd elements where %zd are "
                                                         "needed",
                                                         method, target.get().extents[0], length));
    return {};
}

qv::FailedAt Workspace::build(const ArrayView& neighbourhood, Py_ssize_t bin_count) noexcept {
    neighbourhood_ = &neighbourhood;
    srows_ = neighbourhood.extents[0];
    scols_ = neighbourhood.extents[1];
    struct MapStatement {
        Edge edge;
        int stack_line, map_line;
        bool nb_first, horizontal;
        int comparison;
    };
    // East and west compare along rows, south and north along columns; the
    // footprint comes before its row or column of zeros for east and south.
    const MapStatement statements[kEdgeCount] = {
        {kEast, 91, 92, true, true, Py_LT},
        {kWest, 94, 95, false, true, Py_GT},
        {kSouth, 97, 98, true, false, Py_LT},
        {kNorth, 100, 101, false, false, Py_GT},
    };
    for (const MapStatement& s : statements) {
        if (qv::FailedAt failure = build_map(s.edge, s.stack_line, s.map_line, s.nb_first,
                                             s.horizontal, s.comparison))
            return failure;
    }
    if (qv::FailedAt failure =
            build_intp(histogram_, constants().zeros.get(), bin_count, kLineHistogram))
        return failure;

    const Py_ssize_t scells = srows_ * scols_;
    for (int i = 0; i < 2 * kEdgeCount; ++i) {
        if (qv::FailedAt failure =
                build_intp(offsets_[i], constants().empty.get(), scells, kOffsetLines[i]))
            return failure;
    }
    // Room for the precomputed byte offsets of the four lists, taken now so
    // that the lock-free phase allocates nothing.
    if (scells > 0) {
        byte_offsets_ = static_cast<Py_ssize_t*>(
            PyMem_Calloc(static_cast<std::size_t>(kEdgeCount * scells), sizeof(Py_ssize_t)));
        if (!byte_offsets_) {
            PyErr_NoMemory();
            return qv::failed_at(kOffsetLines[2 * kEdgeCount - 1]);
        }
    }
    return {};
}

void Workspace::fill_lists(Py_ssize_t centre_r, Py_ssize_t centre_c, Py_ssize_t row_stride,
                           Py_ssize_t item_size) noexcept {
    const Py_ssize_t scells = srows_ * scols_;
    for (int e = 0; e < kEdgeCount; ++e) {
        OffsetList& list = lists_[e];
        list = OffsetList{};
        list.dr = reinterpret_cast<const Py_ssize_t*>(offsets_[2 * e].get().data);
        list.dc = reinterpret_cast<const Py_ssize_t*>(offsets_[2 * e + 1].get().data);
        list.byte_offsets = byte_offsets_ ? byte_offsets_ + e * scells : nullptr;
        list.direct = true;
        list.min_dr = list.min_dc = std::numeric_limits<Py_ssize_t>::max();
        list.max_dr = list.max_dc = std::numeric_limits<Py_ssize_t>::min();
    }
    for (Py_ssize_t r = 0; r < srows_; ++r) {
        for (Py_ssize_t c = 0; c < scols_; ++c) {
            const Py_ssize_t dr = r - centre_r;
            const Py_ssize_t dc = c - centre_c;
            for (int e = 0; e < kEdgeCount; ++e) {
                const ArrayView& map = maps_[e].get();
                if (!map.data[r * map.strides[0] + c * map.strides[1]]) continue;
                OffsetList& list = lists_[e];
                Py_ssize_t* dr_out = reinterpret_cast<Py_ssize_t*>(offsets_[2 * e].get().data);
                Py_ssize_t* dc_out = reinterpret_cast<Py_ssize_t*>(offsets_[2 * e + 1].get().data);
                dr_out[list.count] = dr;
                dc_out[list.count] = dc;
                // Used only where the whole window lies inside the image; an
                // offset too large to compute rules that out anyway.
                Py_ssize_t row_bytes, col_bytes, bytes;
                if (__builtin_mul_overflow(dr, row_stride, &row_bytes) ||
                    __builtin_mul_overflow(dc, item_size, &col_bytes) ||
                    __builtin_add_overflow(row_bytes, col_bytes, &bytes))
                    list.direct = false;
                else
                    list.byte_offsets[list.count] = bytes;
                ++list.count;
                list.min_dr = std::min(list.min_dr, dr);
                list.max_dr = std::max(list.max_dr, dr);
                list.min_dc = std::min(list.min_dc, dc);
                list.max_dc = std::max(list.max_dc, dc);
            }
        }
    }
    // An empty list puts no cell anywhere: bounds of 0 keep the sweep's
    // tests on them true and free of overflow.
    for (OffsetList& list : lists_) {
        if (list.count == 0) list.min_dr = list.max_dr = list.min_dc = list.max_dc = 0;
        // Row-major entries of one column, one per row without a gap: the
        // east and west edges of a rectangle, for one.
        list.row_stride = row_stride;
        list.column = list.direct && list.count > 0 && list.min_dc == list.max_dc &&
                      list.max_dr - list.min_dr == list.count - 1;
    }
}

void Workspace::release() noexcept {
    stacked_.reset();
    for (Edge edge : {kEast, kWest, kSouth, kNorth}) maps_[edge].release();
    histogram_.release();
    for (auto& offsets : offsets_) offsets.release();
    PyMem_Free(byte_offsets_);
    byte_offsets_ = nullptr;
}

}  // namespace brennik
