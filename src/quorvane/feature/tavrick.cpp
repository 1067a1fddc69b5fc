// quorvane.feature.tavrick: _orb_loop(image, keypoints, orientations), the
// rotated binary tests of the ORB descriptor. For every keypoint each point
// pair of the module's pattern (POS0, POS1) is turned by the keypoint's
// orientation, and the table records whether the first turned point is
// darker than the second. The function exists in a single- and a
// double-precision variant; a dispatcher picks one from `image`.
#include "rotated_tests_wide.h"

#include "frame/arg_binding.h"
#include "frame/array_view.h"
#include "frame/constant_table.h"
#include "frame/function_types.h"
#include "frame/fused_dispatch.h"
#include "frame/global_lookup.h"
#include "frame/lasting.h"
#include "frame/lock_release.h"
#include "frame/module_exec.h"
#include "frame/module_frame.h"
#include "frame/numpy_module.h"
#include "frame/simd_cap.h"
#include "frame/unaligned_load.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <span>

namespace tavrick {
namespace {

using qv::ArrayView;
using qv::GlobalSite;
using qv::Ref;
using qv::ScopedView;

// ---------------------------------------------------------------------------
// Module state

// Builtins cached at import, in this order; a missing one fails the import
// with NameError.
#define TAVRICK_BUILTINS(X)         \
    X(kValueError, "ValueError")    \
    X(kIndexError, "IndexError")    \
    X(kTypeError, "TypeError")      \
    X(kImportError, "ImportError")

enum Builtin { TAVRICK_BUILTINS(QV_BUILTIN_INDEX) };
constexpr const char* kBuiltinNames[] = {TAVRICK_BUILTINS(QV_BUILTIN_NAME)};

constexpr qv::ModuleInfo kInfo{"tavrick", "quorvane.feature.tavrick", "quorvane/feature/tavrick",
                               kBuiltinNames};

constexpr const char kFunctionEntry[] = "quorvane.feature.tavrick._orb_loop";

// The lines that the module's traceback entries name, for its statements and
// the function's steps: a contract published to callers, who match them, not
// places in any file of this source.
constexpr int kLineModule = 1;
constexpr int kLineImportNumpy = 6;
constexpr int kLineImportPattern = 13;
constexpr int kLineDefinition = 16;     // binding; image and keypoints
constexpr int kLineOrientations = 17;
constexpr int kLineZeros = 21;          // np.zeros and its call
constexpr int kLineTableShape = 22;     // (K, POS.shape[0]), dtype=np.uint8
constexpr int kLinePattern0 = 23;
constexpr int kLinePattern1 = 24;
// The checks that keep every read of the loops inside the arrays.
constexpr int kLineCheckPattern = 26;
constexpr int kLineCheckKeypoints = 27;
constexpr int kLineCheckOrientations = 28;
constexpr int kLineCheckImage = 29;
constexpr int kLineCheckSamples = 30;
constexpr int kLineResult = 50;

// _orb_loop's parameters, then its locals, as its code object names them.
constexpr int kParameterCount = 3;
constexpr const char* kVariableNames[] = {
    "image", "keypoints", "orientations", "i",     "kr",          "kc",    "pr0",
    "pr1",   "pc0",       "pc1",          "spr0",  "spc0",        "spr1",  "spc1",
    "angle", "sin_a",     "cos_a",        "descriptors", "cpos0", "cpos1", "j",
};

struct Constants {
    // Strings and numbers; once they exist, failures add the "init" entry.
    Ref str_image, str_keypoints, str_orientations, key_float32, key_float64, name, np, numpy,
        zeros, uint8, asarray, dtype, shape, pos, pos0, pos1, vandelor, ndarray, itemsize, kind,
        ndim, base, number_zero;
    // Cached objects made from them.
    Ref code;
};

constexpr qv::TextConstant<Constants> kTexts[] = {
    {&Constants::str_image, "image"},
    {&Constants::str_keypoints, "keypoints"},
    {&Constants::str_orientations, "orientations"},
    {&Constants::key_float32, "float32_t"},
    {&Constants::key_float64, "float64_t"},
    {&Constants::name, "_orb_loop"},
    {&Constants::np, "np"},
    {&Constants::numpy, "numpy"},
    {&Constants::zeros, "zeros"},
    {&Constants::uint8, "uint8"},
    {&Constants::asarray, "asarray"},
    {&Constants::dtype, "dtype"},
    {&Constants::shape, "shape"},
    {&Constants::pos, "POS"},
    {&Constants::pos0, "POS0"},
    {&Constants::pos1, "POS1"},
    {&Constants::vandelor, "_vandelor"},
    {&Constants::ndarray, "ndarray"},
    {&Constants::itemsize, "itemsize"},
    {&Constants::kind, "kind"},
    {&Constants::ndim, "ndim"},
    {&Constants::base, "base"},
};

constexpr qv::NumberConstant<Constants> kNumbers[] = {
    {&Constants::number_zero, 0},
};

qv::ModuleFrame& frame() noexcept { return qv::lasting_instance<qv::ModuleFrame, kInfo>(); }
Constants& constants() noexcept { return qv::lasting_instance<Constants>(); }

// The widest loops the calls run, chosen at import: the processor's, capped
// by QUORVANE_SIMD.
qv::SimdLevel& chosen_loop_width() noexcept {
    static qv::SimdLevel width = qv::SimdLevel::Scalar;
    return width;
}

// ---------------------------------------------------------------------------
// The variants

template <typename T>
constexpr const qv::ElementType& real_type() {
    if constexpr (sizeof(T) == 4)
        return qv::kFloat32;
    else
        return qv::kFloat64;
}

template <typename T>
constexpr qv::ViewDecl kImageDecl{&real_type<T>(), 2, qv::Layout::Contiguous, true};
template <typename T>
constexpr qv::ViewDecl kOrientationsDecl{&real_type<T>(), 1, qv::Layout::Strided, true};
constexpr qv::ViewDecl kKeypointsDecl{&qv::kPySsize, 2, qv::Layout::Contiguous, true};
constexpr qv::ViewDecl kTableDecl{&qv::kUnsignedChar, 2, qv::Layout::Contiguous, true};
constexpr qv::ViewDecl kPatternDecl{&qv::kSignedChar, 2, qv::Layout::Contiguous, true};

// Each use of a module global is a look-up site of its own, one set per
// variant.
template <typename T>
struct Sites {
    static inline GlobalSite np_zeros, pos, np_uint8, pos0, pos1, np_asarray;
};

PyObject* global(GlobalSite& site, const Ref& name) {
    return qv::look_up_global(frame().dict(), frame().builtins_module(), name.get(), site);
}

// Binds the three parameters, the common case taking no detour.
int bind(PyObject* args, PyObject* kwargs, std::span<Ref, kParameterCount> values) {
    Constants& k = constants();
    if (!kwargs && PyTuple_GET_SIZE(args) == kParameterCount) {
        for (Py_ssize_t i = 0; i < kParameterCount; ++i)
            values[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
        return 0;
    }
    PyObject* const names[] = {k.str_image.get(), k.str_keypoints.get(),
                               k.str_orientations.get()};
    return qv::bind_arguments("_orb_loop", args, kwargs, names, values);
}

// Item 0 of a shape: a tuple's directly, anything else's by indexing.
PyObject* first_item(PyObject* shape) {
    if (PyTuple_CheckExact(shape) && PyTuple_GET_SIZE(shape) > 0)
        return Py_NewRef(PyTuple_GET_ITEM(shape, 0));
    return PyObject_GetItem(shape, constants().number_zero.get());
}

QV_COLD qv::FailedAt table_misshapen(const ArrayView& table, Py_ssize_t keypoint_count,
                                     Py_ssize_t test_count,
                                     std::source_location where = std::source_location::current()) {
    frame().raise_builtin(
        kValueError,
        PyUnicode_FromFormat("np.zeros made a %zd x %zd table; %zd keypoints and %zd tests need "
                             "%zd x %zd",
                             table.extents[0], table.extents[1], keypoint_count, test_count,
                             keypoint_count, test_count));
    return qv::failed_at(kLineZeros, where);
}

// The loops write the table by its extents and read the keypoints and the
// pattern by the same indices: a table of other extents than asked for, from
// a stand-in for np, would have them index outside or leave tests unmade.
qv::FailedAt check_table(const ArrayView& table, Py_ssize_t keypoint_count, PyObject* tests) {
    const Py_ssize_t test_count = PyNumber_AsSsize_t(tests, PyExc_OverflowError);
    if (test_count == -1 && PyErr_Occurred()) return qv::failed_at(kLineZeros);
    if (table.extents[0] != keypoint_count || table.extents[1] != test_count)
        return table_misshapen(table, keypoint_count, test_count);
    return {};
}

// descriptors = np.zeros((K, POS.shape[0]), dtype=np.uint8), evaluated left
// to right, and checked.
template <typename T>
qv::FailedAt make_table(Py_ssize_t keypoint_count, ScopedView& table) {
    Constants& k = constants();
    Ref zeros;
    {
        Ref np = Ref::steal(global(Sites<T>::np_zeros, k.np));
        if (!np) return qv::failed_at(kLineZeros);
        zeros = Ref::steal(PyObject_GetAttr(np.get(), k.zeros.get()));
        if (!zeros) return qv::failed_at(kLineZeros);
    }
    Ref count = Ref::steal(PyLong_FromSsize_t(keypoint_count));
    if (!count) return qv::failed_at(kLineTableShape);
    Ref tests;
    {
        Ref pos = Ref::steal(global(Sites<T>::pos, k.pos));
        if (!pos) return qv::failed_at(kLineTableShape);
        Ref shape = Ref::steal(PyObject_GetAttr(pos.get(), k.shape.get()));
        if (!shape) return qv::failed_at(kLineTableShape);
        tests = Ref::steal(first_item(shape.get()));
        if (!tests) return qv::failed_at(kLineTableShape);
    }
    Ref extents = Ref::steal(PyTuple_Pack(2, count.get(), tests.get()));
    if (!extents) return qv::failed_at(kLineTableShape);
    Ref args = Ref::steal(PyTuple_Pack(1, extents.get()));
    if (!args) return qv::failed_at(kLineZeros);
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return qv::failed_at(kLineTableShape);
    {
        Ref np = Ref::steal(global(Sites<T>::np_uint8, k.np));
        if (!np) return qv::failed_at(kLineTableShape);
        Ref uint8 = Ref::steal(PyObject_GetAttr(np.get(), k.uint8.get()));
        if (!uint8 || PyDict_SetItem(kwargs.get(), k.dtype.get(), uint8.get()) < 0)
            return qv::failed_at(kLineTableShape);
    }
    Ref array = Ref::steal(qv::call_python(zeros.get(), args.get(), kwargs.get()));
    if (!array) return qv::failed_at(kLineZeros);
    if (table.acquire(array.get(), kTableDecl) < 0) return qv::failed_at(kLineZeros);
    return check_table(table.get(), keypoint_count, tests.get());
}

// The per-call working memory of the loops: taken while the lock is held,
// given back once it has been taken again.
template <typename T>
class Workspace {
public:
    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() {
        PyMem_Free(coords_);
        PyMem_Free(given_);
        PyMem_Free(ordered_);
        PyMem_Free(bucket_starts_);
    }

    // The first `tests` rows of both tables as points in T, one array per
    // coordinate.
    int take_pattern(const ArrayView& first, const ArrayView& second, Py_ssize_t tests) {
        if (!(coords_ = allocate<T>(tests, 4))) return -1;
        T* const a0 = coords_;
        T* const b0 = a0 + tests;
        T* const a1 = b0 + tests;
        T* const b1 = a1 + tests;
        for (Py_ssize_t j = 0; j < tests; ++j) {
            const auto* p0 =
                reinterpret_cast<const signed char*>(first.data + j * first.strides[0]);
            const auto* p1 =
                reinterpret_cast<const signed char*>(second.data + j * second.strides[0]);
            a0[j] = T(p0[0]);
            b0[j] = T(p0[1]);
            a1[j] = T(p1[0]);
            b1[j] = T(p1[1]);
        }
        pattern_ = Pattern<T>{a0, b0, a1, b1};
        return 0;
    }
    const Pattern<T>& pattern() const { return pattern_; }

    // Row, column and orientation of the first `count` keypoints, in the
    // callers' order.
    int take_keypoints(const ArrayView& keypoints, const ArrayView& orientations,
                       Py_ssize_t count) {
        if (!(given_ = allocate<Keypoint<T>>(count, 1))) return -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            const char* at = keypoints.data + i * keypoints.strides[0];
            const char* angle_at = orientations.data + i * orientations.strides[0];
            given_[i] = Keypoint<T>{qv::load<std::int64_t>(at),
                                    qv::load<std::int64_t>(at + sizeof(std::int64_t)), i,
                                    qv::load<T>(angle_at)};
        }
        return 0;
    }
    const Keypoint<T>* given() const { return given_; }

    // The keypoints in the order the loops take them: in bands of rows, top
    // to bottom, and within a band in bands of columns, left to right.
    // Consecutive keypoints then sample mostly the same pixels, which stay in
    // the caches, instead of jumping across the image. Each keypoint keeps
    // its own row of the table, so the order changes nothing in the result.
    const Keypoint<T>* order(Py_ssize_t count, Py_ssize_t rows, Py_ssize_t cols) {
        const Bands row_bands = Bands::over(rows), col_bands = Bands::over(cols);
        if (!(ordered_ = allocate<Keypoint<T>>(count, 1)) ||
            !(bucket_starts_ =
                  allocate<Py_ssize_t>(std::max(row_bands.count, col_bands.count) + 1, 1)))
            return nullptr;
        sort_into_bands(given_, ordered_, count, &Keypoint<T>::kc, col_bands, bucket_starts_);
        sort_into_bands(ordered_, given_, count, &Keypoint<T>::kr, row_bands, bucket_starts_);
        return given_;
    }

private:
    template <typename E>
    static E* allocate(Py_ssize_t count, Py_ssize_t per_item) {
        constexpr auto kMost = static_cast<Py_ssize_t>(PY_SSIZE_T_MAX / sizeof(E));
        void* memory = count <= kMost / per_item
                           ? PyMem_Malloc(static_cast<std::size_t>(count * per_item) * sizeof(E))
                           : nullptr;
        if (!memory) PyErr_NoMemory();
        return static_cast<E*>(memory);
    }

    T* coords_ = nullptr;
    Pattern<T> pattern_{};
    Keypoint<T>* given_ = nullptr;
    Keypoint<T>* ordered_ = nullptr;
    Py_ssize_t* bucket_starts_ = nullptr;
};

QV_COLD int table_missing(const char* name) {
    frame().raise_builtin(
        kValueError, PyUnicode_FromFormat("%s is None, but there are keypoints to describe", name));
    return -1;
}

// A pattern table must hold the N tests' points, (column, row) each.
int check_pattern_table(const char* name, const ArrayView& table, Py_ssize_t tests) {
    if (table.owner == Py_None) return table_missing(name);
    if (table.extents[0] < tests || table.extents[1] < 2) {
        frame().raise_builtin(
            kIndexError,
            PyUnicode_FromFormat("%s holds %zd x %zd offsets; %zd tests need at least %zd x 2",
                                 name, table.extents[0], table.extents[1], tests, tests));
        return -1;
    }
    return 0;
}

QV_COLD int sample_outside(const Outside& where, Py_ssize_t rows, Py_ssize_t cols) {
    frame().raise_builtin(
        kIndexError, PyUnicode_FromFormat("keypoint %zd at (%lld, %lld): test %zd samples the "
                                          "offset (%lld, %lld), outside the %zd x %zd image",
                                          where.keypoint, static_cast<long long>(where.kr),
                                          static_cast<long long>(where.kc), where.test,
                                          static_cast<long long>(where.row_offset),
                                          static_cast<long long>(where.col_offset), rows, cols));
    return -1;
}

// The checks that keep every read of the loops inside the arrays, made with
// the lock held and only when the loops will run, then the plan of the
// loops.
template <typename T>
qv::FailedAt prepare(const ArrayView& image, const ArrayView& keypoints,
                     const ArrayView& orientations, const ArrayView& table,
                     const ArrayView& cpos0, const ArrayView& cpos1, Workspace<T>& work,
                     TestPlan<T>* plan) {
    const Py_ssize_t count = table.extents[0], tests = table.extents[1];
    if (check_pattern_table("POS0", cpos0, tests) < 0) return qv::failed_at(kLineCheckPattern);
    if (check_pattern_table("POS1", cpos1, tests) < 0) return qv::failed_at(kLineCheckPattern);
    if (work.take_pattern(cpos0, cpos1, tests) < 0) return qv::failed_at(kLineCheckPattern);
    if (keypoints.extents[0] < count || keypoints.extents[1] < 2) {
        frame().raise_builtin(
            kIndexError, PyUnicode_FromFormat("keypoints holds %zd x %zd values; %zd keypoints "
                                              "need at least %zd x 2 (row, column)",
                                              keypoints.extents[0], keypoints.extents[1], count,
                                              count));
        return qv::failed_at(kLineCheckKeypoints);
    }
    if (orientations.owner == Py_None) {
        table_missing("orientations");
        return qv::failed_at(kLineCheckOrientations);
    }
    if (orientations.extents[0] < count) {
        frame().raise_builtin(
            kIndexError, PyUnicode_FromFormat("orientations holds %zd values, fewer than the %zd "
                                              "keypoints",
                                              orientations.extents[0], count));
        return qv::failed_at(kLineCheckOrientations);
    }
    if (image.owner == Py_None) {
        table_missing("image");
        return qv::failed_at(kLineCheckImage);
    }
    if (work.take_keypoints(keypoints, orientations, count) < 0)
        return qv::failed_at(kLineCheckKeypoints);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A NaN or infinite angle turns every point to NaN, which has no
        // integer offset.
        if (!std::isfinite(work.given()[i].angle)) {
            frame().raise_builtin(
                kValueError, PyUnicode_FromFormat("orientation of keypoint %zd is not finite", i));
            return qv::failed_at(kLineCheckOrientations);
        }
    }

    plan->image = image.data;
    plan->rows = image.extents[0];
    plan->cols = image.extents[1];
    plan->image_row_stride = image.strides[0];
    plan->keypoints = work.given();
    plan->keypoint_count = count;
    plan->table = reinterpret_cast<unsigned char*>(table.data);
    plan->table_row_stride = table.strides[0];
    plan->test_count = tests;
    plan->pattern = work.pattern();
    plan->radius = safe_radius(plan->pattern, tests);
    Outside where;
    if (find_sample_outside(*plan, &where)) {
        sample_outside(where, plan->rows, plan->cols);
        return qv::failed_at(kLineCheckSamples);
    }
    if (!(plan->keypoints = work.order(count, plan->rows, plan->cols)))
        return qv::failed_at(kLineCheckSamples);
    return {};
}

// Adds the function's traceback entry, naming the check that refused the
// call, and returns null for the variant to return.
QV_COLD PyObject* function_failed(qv::FailedAt failure) {
    frame().traceback(kFunctionEntry, failure);
    return nullptr;
}

QV_COLD PyObject* function_failed(int line,
                                  std::source_location where = std::source_location::current()) {
    return function_failed(qv::failed_at(line, where));
}

// A single-byte unsigned element, as the buffer protocol spells uint8.
bool unsigned_bytes(const char* format) {
    if (!format) return true;
    if (*format && std::strchr("@=<>!", *format)) ++format;
    return std::strcmp(format, "B") == 0;
}

// Whether NumPy made a 0-d object array of `wrapped` itself: what NumPy 1.x
// gives back when taking the table's buffer failed for want of memory, an
// error it does not pass on.
bool holds_only(const Py_buffer& buffer, PyObject* wrapped) {
    return buffer.ndim == 0 && buffer.format && std::strcmp(buffer.format, "O") == 0 &&
           buffer.itemsize == sizeof(PyObject*) &&
           qv::load<PyObject*>(static_cast<const char*>(buffer.buf)) == wrapped;
}

QV_COLD PyObject* not_the_table(PyObject* result, const ArrayView& table,
                                std::source_location where = std::source_location::current()) {
    frame().raise_builtin(
        kValueError, PyUnicode_FromFormat("np.asarray gave back %.200s, not the %zd x %zd uint8 "
                                          "table",
                                          Py_TYPE(result)->tp_name, table.extents[0],
                                          table.extents[1]));
    return function_failed(kLineResult, where);
}

// What np.asarray gave back must be the table, K x N bytes: callers index
// it as such.
PyObject* checked_table(Ref result, const ArrayView& table, PyObject* wrapped) {
    Py_buffer buffer;
    if (PyObject_GetBuffer(result.get(), &buffer, PyBUF_RECORDS_RO) < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return function_failed(kLineResult);
        PyErr_Clear();
        return not_the_table(result.get(), table);
    }
    const bool fits = buffer.ndim == 2 && buffer.shape[0] == table.extents[0] &&
                      buffer.shape[1] == table.extents[1] && buffer.itemsize == 1 &&
                      unsigned_bytes(buffer.format);
    const bool memory_ran_out = holds_only(buffer, wrapped);
    PyBuffer_Release(&buffer);
    if (fits) return result.release();
    if (memory_ran_out) {
        PyErr_NoMemory();
        return function_failed(kLineResult);
    }
    return not_the_table(result.get(), table);
}

// return np.asarray(descriptors)
template <typename T>
PyObject* hand_over(const ArrayView& table) {
    Constants& k = constants();
    Ref np = Ref::steal(global(Sites<T>::np_asarray, k.np));
    if (!np) return function_failed(kLineResult);
    Ref asarray = Ref::steal(PyObject_GetAttr(np.get(), k.asarray.get()));
    if (!asarray) return function_failed(kLineResult);
    Ref wrapped = Ref::steal(qv::view_to_object(table, 2));
    if (!wrapped) return function_failed(kLineResult);
    Ref result = Ref::steal(qv::call_python(asarray.get(), wrapped.get()));
    if (!result) return function_failed(kLineResult);
    return checked_table(std::move(result), table, wrapped.get());
}

template <typename T>
PyObject* orb_loop_variant(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    Constants& k = constants();
    Ref values[kParameterCount];
    if (bind(args, kwargs, values) < 0) return function_failed(kLineDefinition);

    // Released in reverse order when the call ends, on every path.
    ScopedView image, keypoints, orientations, table, cpos0, cpos1;
    if (image.acquire(values[0].get(), kImageDecl<T>) < 0 ||
        keypoints.acquire(values[1].get(), kKeypointsDecl) < 0)
        return function_failed(kLineDefinition);
    if (orientations.acquire(values[2].get(), kOrientationsDecl<T>) < 0)
        return function_failed(kLineOrientations);

    if (qv::FailedAt failure = make_table<T>(keypoints.get().extents[0], table))
        return function_failed(failure);
    {
        Ref pos0 = Ref::steal(global(Sites<T>::pos0, k.pos0));
        if (!pos0 || cpos0.acquire(pos0.get(), kPatternDecl) < 0)
            return function_failed(kLinePattern0);
    }
    {
        Ref pos1 = Ref::steal(global(Sites<T>::pos1, k.pos1));
        if (!pos1 || cpos1.acquire(pos1.get(), kPatternDecl) < 0)
            return function_failed(kLinePattern1);
    }

    // The loops run over the table's own extents.
    const bool runs = table.get().extents[0] > 0 && table.get().extents[1] > 0;
    Workspace<T> work;
    TestPlan<T> plan{};
    if (runs) {
        if (qv::FailedAt failure = prepare<T>(image.get(), keypoints.get(), orientations.get(),
                                              table.get(), cpos0.get(), cpos1.get(), work, &plan))
            return function_failed(failure);
    }
    if (runs) {
        const qv::SimdLevel width = chosen_loop_width();
        qv::without_lock([&] { run_all_tests(plan, width); });
    }

    return hand_over<T>(table.get());
}

// ---------------------------------------------------------------------------
// The dispatcher: the variant follows from `image` alone, from its NumPy
// metadata when it has some, otherwise from a trial of its buffer.

// NumPy's array type, imported at the dispatcher's first call; None when it
// cannot be had.
PyObject* ndarray_type() {
    static PyObject* found_type = nullptr;
    if (found_type) return found_type;
    Constants& k = constants();
    PyObject* found = nullptr;
    Ref locals = Ref::steal(PyDict_New());
    if (locals) {
        Ref numpy = Ref::steal(PyImport_ImportModuleLevelObject(k.numpy.get(), frame().dict(),
                                                                locals.get(), nullptr, 0));
        if (numpy) {
            Ref type = Ref::steal(PyObject_GetAttr(numpy.get(), k.ndarray.get()));
            if (type && PyType_Check(type.get())) found = type.release();
        }
    }
    if (!found) {
        PyErr_Clear();
        found = Py_NewRef(Py_None);
    }
    found_type = found;
    return found;
}

bool is_array(PyObject* obj, PyObject* array_type) {
    return array_type != Py_None &&
           PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(array_type));
}

// obj.<name> as a Py_ssize_t; -1 with the error pending on failure.
int ssize_attr(PyObject* obj, const Ref& name, Py_ssize_t* out) {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name.get()));
    if (!value) return -1;
    Ref index = Ref::steal(PyNumber_Index(value.get()));
    if (!index) return -1;
    *out = PyLong_AsSsize_t(index.get());
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

// The one character of dtype.kind.
int kind_attr(PyObject* dtype, Py_UCS4* out) {
    Ref value = Ref::steal(PyObject_GetAttr(dtype, constants().kind.get()));
    if (!value) return -1;
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "dtype.kind must be a one-character str, not %.200s",
                     Py_TYPE(value.get())->tp_name);
        return -1;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value.get());
    if (length != 1) {
        PyErr_Format(PyExc_ValueError, "dtype.kind must be a single character, got %zd",
                     length);
        return -1;
    }
    *out = PyUnicode_READ_CHAR(value.get(), 0);
    return 0;
}

// The key that A's NumPy metadata selects, if any: a 2-D real array of 4 or
// 8 bytes per item. *item_size receives the dtype's item size, or -1 when
// NumPy gave none. Returns -1 with the error pending.
int key_from_metadata(PyObject* a, PyObject* array_type, Py_ssize_t* item_size, PyObject** key) {
    Constants& k = constants();
    *item_size = -1;
    if (array_type == Py_None) return 0;
    Ref dtype;
    if (is_array(a, array_type)) {
        dtype = Ref::steal(PyObject_GetAttr(a, k.dtype.get()));
        if (!dtype) return -1;
    } else if (qv::is_view_owner(a)) {
        Ref base = Ref::steal(PyObject_GetAttr(a, k.base.get()));
        if (!base) return -1;
        if (is_array(base.get(), array_type)) {
            dtype = Ref::steal(PyObject_GetAttr(base.get(), k.dtype.get()));
            if (!dtype) return -1;
        }
    }
    if (!dtype || dtype.get() == Py_None) return 0;
    if (ssize_attr(dtype.get(), k.itemsize, item_size) < 0) return -1;
    Py_UCS4 kind;
    if (kind_attr(dtype.get(), &kind) < 0) return -1;
    if (kind != 'f' || (*item_size != 4 && *item_size != 8)) return 0;
    Py_ssize_t ndim;
    if (ssize_attr(a, k.ndim, &ndim) < 0) return -1;
    if (ndim == 2) *key = *item_size == 4 ? k.key_float32.get() : k.key_float64.get();
    return 0;
}

// Whether a read-only view of `memory` as a row-major 2-D array of `element`
// can be had; any failure only means it cannot.
bool view_fits(PyObject* memory, const qv::ElementType& element) {
    const qv::ViewDecl decl{&element, 2, qv::Layout::Contiguous, false};
    ArrayView view;
    if (qv::acquire_view(memory, decl, &view) < 0) {
        PyErr_Clear();
        return false;
    }
    qv::release_view(&view);
    return true;
}

// The key that a trial of A's buffer selects, if any. Returns -1 with the
// error pending when making the memory view fails otherwise than with
// ValueError or TypeError.
int key_from_buffer(PyObject* a, Py_ssize_t item_size, PyObject** key) {
    Constants& k = constants();
    Ref memory = Ref::steal(PyMemoryView_FromObject(a));
    if (!memory) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    const Py_buffer* buffer = PyMemoryView_GET_BUFFER(memory.get());
    if (buffer->ndim != 2) return 0;
    auto tried = [&](Py_ssize_t size) {
        return item_size == size || (item_size == -1 && buffer->itemsize == size);
    };
    if (tried(4) && view_fits(memory.get(), qv::kFloat32)) {
        *key = k.key_float32.get();
    } else if (tried(8) && view_fits(memory.get(), qv::kFloat64)) {
        *key = k.key_float64.get();
    }
    return 0;
}

constexpr qv::DispatcherEntry kDispatcherEntry{
    frame, "quorvane.feature.tavrick.__pyx_fused_cpdef", kLineDefinition};

PyObject* choose_variant(PyObject* function, PyObject* signatures, PyObject* args,
                         PyObject* kwargs, PyObject*, PyObject* sigindex) noexcept {
    Constants& k = constants();
    PyObject* const type_error = frame().builtin(kTypeError);
    PyObject* const array_type = ndarray_type();
    const Ref a =
        qv::dispatched_argument(args, kwargs, k.str_image.get(), kParameterCount, type_error);
    if (!a) return kDispatcherEntry.failed();

    PyObject* key = nullptr;
    Py_ssize_t item_size;
    if (key_from_metadata(a.get(), array_type, &item_size, &key) < 0)
        return kDispatcherEntry.failed();
    if (!key) {
        if (a.get() == Py_None)
            key = k.key_float32.get();
        else if (key_from_buffer(a.get(), item_size, &key) < 0)
            return kDispatcherEntry.failed();
    }
    PyObject* variant = qv::select_variant(function, signatures, sigindex, key, type_error);
    return variant ? variant : kDispatcherEntry.failed();
}

qv::FusedRecords kOrbLoopRecords{
    qv::dispatcher_record("_orb_loop"), choose_variant,
    {qv::variant_record("__pyx_fuse_0_orb_loop", orb_loop_variant<float>),
     qv::variant_record("__pyx_fuse_1_orb_loop", orb_loop_variant<double>)}};

// ---------------------------------------------------------------------------
// Import

int create_constants() { return qv::make_constants(constants(), kTexts, kNumbers); }

int create_cached_objects() {
    Constants& k = constants();
    k.code = Ref::steal(
        frame().function_code(k.name.get(), kParameterCount, kVariableNames, kLineDefinition));
    return k.code ? 0 : -1;
}

// from ._vandelor import POS, POS0, POS1
QV_COLD int cannot_import(PyObject* name) {
    PyErr_Clear();
    frame().raise_builtin(kImportError, PyUnicode_FromFormat("cannot import name %S", name));
    return -1;
}

// The attribute `name` of the sibling module, or a submodule of that name
// already in the module table.
PyObject* import_from(PyObject* module, PyObject* name) {
    PyObject* value = PyObject_GetAttr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return nullptr;
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
    if (!full_name) return nullptr;
    PyObject* submodule = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get());
    return Py_XNewRef(submodule);
}

int import_pattern() {
    Constants& k = constants();
    const Ref* const names[] = {&k.pos, &k.pos0, &k.pos1};
    Ref from_list = Ref::steal(PyList_New(3));
    if (!from_list) return -1;
    for (Py_ssize_t i = 0; i < 3; ++i)
        PyList_SET_ITEM(from_list.get(), i, names[i]->new_ref());
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    Ref sibling = Ref::steal(PyImport_ImportModuleLevelObject(
        k.vandelor.get(), frame().dict(), locals.get(), from_list.get(), 1));
    if (!sibling) return -1;
    for (const Ref* name : names) {
        Ref value = Ref::steal(import_from(sibling.get(), name->get()));
        if (!value) return cannot_import(name->get());
        if (PyDict_SetItem(frame().dict(), name->get(), value.get()) < 0) return -1;
    }
    return 0;
}

int build_orb_loop() {
    const Constants& k = constants();
    return qv::define_fused_function(frame(), kOrbLoopRecords,
                                     {k.key_float32.get(), k.key_float64.get()}, k.name.get(),
                                     k.code.get());
}

// The loops as wide as the processor allows, capped by QUORVANE_SIMD.
int choose_loop_width() {
    qv::SimdLevel cap;
    if (qv::read_simd_cap(&cap) < 0) return -1;
    chosen_loop_width() = loop_width(cap);
    return 0;
}

// The module's statements: NumPy bound as np, the pattern tables taken from
// _vandelor, the function _orb_loop.
int run_statements() {
    if (frame().set_attr("np", qv::import_numpy_module(frame().dict())) < 0)
        return kLineImportNumpy;
    if (import_pattern() < 0) return kLineImportPattern;
    if (build_orb_loop() < 0) return kLineDefinition;
    return 0;
}

constexpr qv::ModuleSteps kSteps{
    .module_line = kLineModule,
    .functions = true,
    .array_views = true,
    .read_settings = choose_loop_width,
    .create_constants = create_constants,
    .create_cached_objects = create_cached_objects,
    .run_statements = run_statements,
};

}  // namespace
}  // namespace tavrick

QV_DEFINE_MODULE(tavrick, tavrick::frame(), tavrick::kSteps)
