// rank_probe: a test-only kernel module that records what brennik hands its
// kernels.
//
// It binds every entry point through the public header at import, as a real
// kernel module does, and lets a test run one _core call with views it
// controls: arrays whose owner is the exporting array, arrays with some other
// owner, or the empty view. Its kernel appends every argument it receives to
// a per-call log, which comes back as a list of KernelCall records once _core
// has returned.
//
// Python API (see the docstrings):
//     record(key, image, neighbourhood, mask, output, col_shift=0, row_shift=0,
//            fparam0=0.0, fparam1=0.0, iparam0=0, iparam1=0, bin_count=256, *,
//            copy_histograms=True, variant="record", mark=None) -> [KernelCall]
//     bind(key, signature) -> True
//     pick(key, a, b) -> int
//     stray_calls() -> int
//     SIGNATURES: {key: signature text}, CORE_KEYS, PICK_KEYS, KernelCall
#include <quorvane/brennik.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The published entry points

struct CoreEntry {
    const char* key;
    const char* signature;
    void* entry;  // bound at import; cast to its own type at the call
};

CoreEntry g_cores[] = {
    {QUORVANE_CORE_KEY_U8_U8, QUORVANE_CORE_SIGNATURE_U8_U8, nullptr},
    {QUORVANE_CORE_KEY_U8_U16, QUORVANE_CORE_SIGNATURE_U8_U16, nullptr},
    {QUORVANE_CORE_KEY_U16_U8, QUORVANE_CORE_SIGNATURE_U16_U8, nullptr},
    {QUORVANE_CORE_KEY_U16_U16, QUORVANE_CORE_SIGNATURE_U16_U16, nullptr},
    {QUORVANE_CORE_KEY_F32_U8, QUORVANE_CORE_SIGNATURE_F32_U8, nullptr},
    {QUORVANE_CORE_KEY_F32_U16, QUORVANE_CORE_SIGNATURE_F32_U16, nullptr},
    {QUORVANE_CORE_KEY_F64_U8, QUORVANE_CORE_SIGNATURE_F64_U8, nullptr},
    {QUORVANE_CORE_KEY_F64_U16, QUORVANE_CORE_SIGNATURE_F64_U16, nullptr},
};

struct PickEntry {
    const char* key;
    const char* signature;
    bool wide;  // uint16 rather than uint8
    void* entry;
};

PickEntry g_picks[] = {
    {QUORVANE_MAX_KEY_U8, QUORVANE_PICK_SIGNATURE_U8, false, nullptr},
    {QUORVANE_MAX_KEY_U16, QUORVANE_PICK_SIGNATURE_U16, true, nullptr},
    {QUORVANE_MIN_KEY_U8, QUORVANE_PICK_SIGNATURE_U8, false, nullptr},
    {QUORVANE_MIN_KEY_U16, QUORVANE_PICK_SIGNATURE_U16, true, nullptr},
};

// ---------------------------------------------------------------------------
// The log of one _core call

struct Call {
    std::intptr_t out_offset;  // bytes from the output view's data pointer
    Py_ssize_t out_depth;
    std::uintptr_t owner;
    std::uintptr_t data;
    Py_ssize_t extents[8];
    Py_ssize_t strides[8];
    Py_ssize_t suboffsets[8];
    std::size_t counts_at;  // first copied count in Recorder::counts
    std::size_t counts_len;
    bool counts_copied;
    double population;
    unsigned centre;
    Py_ssize_t bin_count;
    Py_ssize_t middle_bin;
    double fparam0;
    double fparam1;
    Py_ssize_t iparam0;
    Py_ssize_t iparam1;
    bool gil_held;
};

struct Recorder {
    std::uintptr_t out_base;
    Py_ssize_t copy_limit;  // counts copied per call; -1 for all of them
    bool marking;
    double mark;
    std::vector<Call> calls;
    std::vector<Py_ssize_t> counts;  // every call's copied counts, back to back
    bool out_of_memory = false;
};

// The kernel gets no context of its own: its four pass-through values are
// what the tests inspect, so they cannot carry a pointer. The engine calls the
// kernel on the thread that called _core, so a thread_local set around the
// call reaches it, and concurrent record() calls on several threads keep
// separate logs.
thread_local Recorder* t_recorder = nullptr;

// Kernel calls that arrived on a thread with no record() in progress.
std::atomic<long> g_stray_calls{0};

enum class Variant {
    record,   // only records
    shrink,   // then sets the extent of its own copy of the record to 0
    scramble  // then overwrites every byte of its own copy of the record
};

// Applies the variant's change to the kernel's copy of the histogram record.
// The record arrives by value, so this must not be visible to the next call;
// the empty asm makes sure the stores are really made, since nothing in the
// kernel reads them again.
template <Variant V>
inline void scribble(quorvane_view& record) {
    if constexpr (V == Variant::shrink) {
        record.extents[0] = 0;
    } else if constexpr (V == Variant::scramble) {
        std::memset(static_cast<void*>(&record), 0xA5, sizeof record);
    }
    asm volatile("" : : "r"(&record) : "memory");
}

template <typename Out, typename In, Variant V>
void probe_kernel(Out* out_px, Py_ssize_t out_depth, quorvane_view histogram, double population,
                  In centre_value, Py_ssize_t bin_count, Py_ssize_t middle_bin, double fparam0,
                  double fparam1, Py_ssize_t iparam0, Py_ssize_t iparam1) {
    Recorder* rec = t_recorder;
    if (rec == nullptr) {
        g_stray_calls.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Call call{};
    // Integer arithmetic on the addresses: the pointer may not point into the
    // output at all, and that is what a test wants to see.
    call.out_offset =
        static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(out_px) - rec->out_base);
    call.out_depth = out_depth;
    call.owner = reinterpret_cast<std::uintptr_t>(histogram.owner);
    call.data = reinterpret_cast<std::uintptr_t>(histogram.data);
    std::memcpy(call.extents, histogram.extents, sizeof call.extents);
    std::memcpy(call.strides, histogram.strides, sizeof call.strides);
    std::memcpy(call.suboffsets, histogram.suboffsets, sizeof call.suboffsets);
    call.population = population;
    call.centre = centre_value;
    call.bin_count = bin_count;
    call.middle_bin = middle_bin;
    call.fparam0 = fparam0;
    call.fparam1 = fparam1;
    call.iparam0 = iparam0;
    call.iparam1 = iparam1;
    // Safe without the lock: it only compares thread states.
    call.gil_held = PyGILState_Check() != 0;
    try {
        if (rec->copy_limit != 0) {
            Py_ssize_t n = bin_count < 0 ? 0 : bin_count;
            if (rec->copy_limit > 0 && rec->copy_limit < n) n = rec->copy_limit;
            // Count v lies at data + 8 * v, as the record promises.
            const Py_ssize_t* counts = reinterpret_cast<const Py_ssize_t*>(histogram.data);
            call.counts_at = rec->counts.size();
            call.counts_len = static_cast<std::size_t>(n);
            call.counts_copied = true;
            rec->counts.insert(rec->counts.end(), counts, counts + n);
        }
        rec->calls.push_back(call);
    } catch (const std::bad_alloc&) {
        rec->out_of_memory = true;
    }
    if (rec->marking) {
        for (Py_ssize_t i = 0; i < out_depth; ++i) out_px[i] = static_cast<Out>(rec->mark);
    }
    scribble<V>(histogram);
}

// ---------------------------------------------------------------------------
// Calling one specialization

template <typename Out, typename In>
using Kernel = void (*)(Out*, Py_ssize_t, quorvane_view, double, In, Py_ssize_t, Py_ssize_t,
                        double, double, Py_ssize_t, Py_ssize_t);

template <typename Out, typename In>
using Core = void (*)(Kernel<Out, In>, quorvane_view, quorvane_view, quorvane_view, quorvane_view,
                      signed char, signed char, double, double, Py_ssize_t, Py_ssize_t,
                      Py_ssize_t);

struct Args {
    quorvane_view image, neighbourhood, mask, output;
    signed char col_shift, row_shift;
    double fparam0, fparam1;
    Py_ssize_t iparam0, iparam1, bin_count;
};

template <typename Out, typename In>
void call_core(void* entry, Variant variant, const Args& a) {
    Kernel<Out, In> kernel = probe_kernel<Out, In, Variant::record>;
    if (variant == Variant::shrink) kernel = probe_kernel<Out, In, Variant::shrink>;
    if (variant == Variant::scramble) kernel = probe_kernel<Out, In, Variant::scramble>;
    reinterpret_cast<Core<Out, In>>(entry)(kernel, a.image, a.neighbourhood, a.mask, a.output,
                                           a.col_shift, a.row_shift, a.fparam0, a.fparam1,
                                           a.iparam0, a.iparam1, a.bin_count);
}

// Specializations in key order: output type (u8, u16, f32, f64) major,
// image type (u8, u16) minor.
void call_specialization(std::size_t index, Variant variant, const Args& a) {
    void* entry = g_cores[index].entry;
    switch (index) {
        case 0: return call_core<std::uint8_t, std::uint8_t>(entry, variant, a);
        case 1: return call_core<std::uint8_t, std::uint16_t>(entry, variant, a);
        case 2: return call_core<std::uint16_t, std::uint8_t>(entry, variant, a);
        case 3: return call_core<std::uint16_t, std::uint16_t>(entry, variant, a);
        case 4: return call_core<float, std::uint8_t>(entry, variant, a);
        case 5: return call_core<float, std::uint16_t>(entry, variant, a);
        case 6: return call_core<double, std::uint8_t>(entry, variant, a);
        default: return call_core<double, std::uint16_t>(entry, variant, a);
    }
}

// ---------------------------------------------------------------------------
// Views

// One argument's view and the buffer behind it, released on scope exit
// (with the interpreter lock held: only record() makes them).
struct ViewArg {
    Py_buffer buffer{};
    bool held = false;
    quorvane_view view{};

    ViewArg() = default;
    ViewArg(const ViewArg&) = delete;
    ViewArg& operator=(const ViewArg&) = delete;
    ~ViewArg() {
        if (held) PyBuffer_Release(&buffer);
    }

    // None: the empty view (owner None, no data, all fields 0).
    // An exporter: a view of its buffer, owned by the exporting object.
    // (exporter, owner): a view of the exporter's buffer whose owner field is
    //     `owner`, which may be any object, None included; the caller keeps it
    //     alive, and the buffer is held here for the whole call.
    bool parse(PyObject* arg, bool writable, const char* name) {
        view.owner = Py_None;
        if (arg == Py_None) return true;
        PyObject* exporter = arg;
        PyObject* owner = nullptr;
        if (PyTuple_Check(arg)) {
            if (PyTuple_GET_SIZE(arg) != 2) {
                PyErr_Format(PyExc_TypeError, "%s: expected (exporter, owner), got a %zd-tuple",
                             name, PyTuple_GET_SIZE(arg));
                return false;
            }
            exporter = PyTuple_GET_ITEM(arg, 0);
            owner = PyTuple_GET_ITEM(arg, 1);
        }
        const int flags = writable ? PyBUF_FULL : PyBUF_FULL_RO;
        if (PyObject_GetBuffer(exporter, &buffer, flags) != 0) return false;
        held = true;
        if (buffer.ndim > 8) {
            PyErr_Format(PyExc_ValueError, "%s: at most 8 dimensions, not %d", name, buffer.ndim);
            return false;
        }
        view.owner = owner != nullptr ? owner : (buffer.obj != nullptr ? buffer.obj : exporter);
        view.data = static_cast<char*>(buffer.buf);
        Py_ssize_t stride = buffer.itemsize;  // C order when the exporter gives no strides
        for (int d = buffer.ndim - 1; d >= 0; --d) {
            view.extents[d] = buffer.shape[d];
            view.strides[d] = buffer.strides != nullptr ? buffer.strides[d] : stride;
            view.suboffsets[d] = buffer.suboffsets != nullptr ? buffer.suboffsets[d] : -1;
            stride *= buffer.shape[d];
        }
        return true;
    }
};

// ---------------------------------------------------------------------------
// Results

PyTypeObject* g_call_type = nullptr;

PyStructSequence_Field kCallFields[] = {
    {"out_offset", "out_px minus the output view's data pointer, in bytes"},
    {"out_depth", "out_depth"},
    {"owner", "address of the histogram record's owner (compare with id())"},
    {"data", "address of the histogram record's data pointer"},
    {"extents", "the record's 8 extents"},
    {"strides", "the record's 8 strides"},
    {"suboffsets", "the record's 8 sub-offsets"},
    {"counts", "the copied counts, a memoryview of Py_ssize_t (format 'l'); None when not copied"},
    {"population", "population"},
    {"centre_value", "centre_value"},
    {"bin_count", "bin_count"},
    {"middle_bin", "middle_bin"},
    {"fparam0", "fparam0"},
    {"fparam1", "fparam1"},
    {"iparam0", "iparam0"},
    {"iparam1", "iparam1"},
    {"gil_held", "whether the kernel ran with the interpreter lock held"},
    {nullptr, nullptr},
};

PyStructSequence_Desc kCallDesc = {
    "rank_probe.KernelCall",
    "The arguments of one kernel call, as the kernel received them.",
    kCallFields,
    static_cast<int>(std::size(kCallFields)) - 1,
};

PyObject* tuple_of(const Py_ssize_t (&values)[8]) {
    PyObject* t = PyTuple_New(8);
    if (t == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        PyObject* v = PyLong_FromSsize_t(values[i]);
        if (v == nullptr) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i, v);
    }
    return t;
}

// A call's copied counts as a read-only memoryview of Py_ssize_t:
// numpy.asarray gives an intp array, tolist() a list, and its repr stays
// short in a failing assertion. The format is 'l' (long), which NumPy reads,
// rather than 'n', which it does not.
static_assert(sizeof(long) == sizeof(Py_ssize_t));
PyObject* counts_view(const Recorder& rec, const Call& c) {
    PyObject* bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rec.counts.data() + c.counts_at),
                                  static_cast<Py_ssize_t>(c.counts_len * sizeof(Py_ssize_t)));
    if (bytes == nullptr) return nullptr;
    PyObject* raw = PyMemoryView_FromObject(bytes);
    Py_DECREF(bytes);
    if (raw == nullptr) return nullptr;
    PyObject* typed = PyObject_CallMethod(raw, "cast", "s", "l");
    Py_DECREF(raw);
    return typed;
}

PyObject* call_record(const Recorder& rec, const Call& c) {
    PyObject* item = PyStructSequence_New(g_call_type);
    if (item == nullptr) return nullptr;
    PyObject* counts = c.counts_copied ? counts_view(rec, c) : Py_NewRef(Py_None);
    PyObject* fields[] = {
        PyLong_FromSsize_t(c.out_offset),
        PyLong_FromSsize_t(c.out_depth),
        PyLong_FromSize_t(c.owner),
        PyLong_FromSize_t(c.data),
        tuple_of(c.extents),
        tuple_of(c.strides),
        tuple_of(c.suboffsets),
        counts,
        PyFloat_FromDouble(c.population),
        PyLong_FromUnsignedLong(c.centre),
        PyLong_FromSsize_t(c.bin_count),
        PyLong_FromSsize_t(c.middle_bin),
        PyFloat_FromDouble(c.fparam0),
        PyFloat_FromDouble(c.fparam1),
        PyLong_FromSsize_t(c.iparam0),
        PyLong_FromSsize_t(c.iparam1),
        PyBool_FromLong(c.gil_held),
    };
    static_assert(std::size(fields) == std::size(kCallFields) - 1);
    bool ok = true;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (fields[i] == nullptr) ok = false;
        PyStructSequence_SetItem(item, static_cast<Py_ssize_t>(i), fields[i]);  // steals
    }
    if (!ok) {
        Py_DECREF(item);
        return nullptr;
    }
    return item;
}

PyObject* calls_list(const Recorder& rec) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rec.calls.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < rec.calls.size(); ++i) {
        PyObject* item = call_record(rec, rec.calls[i]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Attaches the calls made before a failure to the pending exception, as its
// attribute `probe_calls` (the engine promises there are none).
void attach_calls(const Recorder& rec) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        PyObject* list = calls_list(rec);
        if (list == nullptr || PyObject_SetAttrString(value, "probe_calls", list) != 0) {
            PyErr_Clear();  // the engine's exception matters more
        }
        Py_XDECREF(list);
    }
    PyErr_Restore(type, value, traceback);
}

// ---------------------------------------------------------------------------
// Functions

int find_core(PyObject* key) {
    const char* text = PyUnicode_AsUTF8(key);
    if (text == nullptr) return -1;
    for (std::size_t i = 0; i < std::size(g_cores); ++i) {
        if (std::strcmp(g_cores[i].key, text) == 0) return static_cast<int>(i);
    }
    PyErr_Format(PyExc_KeyError, "not a _core key: %R", key);
    return -1;
}

bool shift_of(int value, signed char* shift, const char* name) {
    if (value < -128 || value > 127) {
        PyErr_Format(PyExc_OverflowError, "%s must fit a signed char, not %d", name, value);
        return false;
    }
    *shift = static_cast<signed char>(value);
    return true;
}

// The mark written into every output element must convert to the output
// type without leaving its range.
bool check_mark(std::size_t core_index, double mark) {
    const std::size_t out_type = core_index / 2;
    bool ok;
    if (out_type == 0) ok = mark >= 0.0 && mark <= 255.0 && mark == std::floor(mark);
    else if (out_type == 1) ok = mark >= 0.0 && mark <= 65535.0 && mark == std::floor(mark);
    else if (out_type == 2) ok = !std::isfinite(mark) || std::fabs(mark) <= FLT_MAX;
    else ok = true;
    if (!ok) PyErr_SetString(PyExc_ValueError, "mark does not fit the output element type");
    return ok;
}

PyObject* record(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {
        "key",     "image",   "neighbourhood", "mask",    "output",          "col_shift",
        "row_shift", "fparam0", "fparam1",     "iparam0", "iparam1",         "bin_count",
        "copy_histograms", "variant", "mark", nullptr};
    PyObject *key, *image_arg, *neighbourhood_arg, *mask_arg, *output_arg;
    int col_shift = 0, row_shift = 0;
    Args a{};
    a.bin_count = 256;
    PyObject* copy_arg = Py_True;
    const char* variant_name = "record";
    PyObject* mark_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "UOOOO|iiddnnn$OsO:record", const_cast<char**>(keywords), &key,
            &image_arg, &neighbourhood_arg, &mask_arg, &output_arg, &col_shift, &row_shift,
            &a.fparam0, &a.fparam1, &a.iparam0, &a.iparam1, &a.bin_count, &copy_arg,
            &variant_name, &mark_arg)) {
        return nullptr;
    }
    const int index = find_core(key);
    if (index < 0) return nullptr;
    if (!shift_of(col_shift, &a.col_shift, "col_shift") ||
        !shift_of(row_shift, &a.row_shift, "row_shift")) {
        return nullptr;
    }

    Variant variant;
    if (std::strcmp(variant_name, "record") == 0) variant = Variant::record;
    else if (std::strcmp(variant_name, "shrink") == 0) variant = Variant::shrink;
    else if (std::strcmp(variant_name, "scramble") == 0) variant = Variant::scramble;
    else return PyErr_Format(PyExc_ValueError, "unknown variant '%s'", variant_name);

    Recorder rec{};
    if (PyBool_Check(copy_arg)) {
        rec.copy_limit = copy_arg == Py_True ? -1 : 0;
    } else {
        rec.copy_limit = PyLong_AsSsize_t(copy_arg);
        if (rec.copy_limit == -1 && PyErr_Occurred()) return nullptr;
        if (rec.copy_limit < 0) {
            PyErr_SetString(PyExc_ValueError, "copy_histograms must be a bool or a count >= 0");
            return nullptr;
        }
    }
    if (mark_arg != Py_None) {
        rec.mark = PyFloat_AsDouble(mark_arg);
        if (rec.mark == -1.0 && PyErr_Occurred()) return nullptr;
        if (!check_mark(static_cast<std::size_t>(index), rec.mark)) return nullptr;
        rec.marking = true;
    }

    ViewArg image, neighbourhood, mask, output;
    if (!image.parse(image_arg, false, "image") ||
        !neighbourhood.parse(neighbourhood_arg, false, "neighbourhood") ||
        !mask.parse(mask_arg, false, "mask") || !output.parse(output_arg, true, "output")) {
        return nullptr;
    }
    a.image = image.view;
    a.neighbourhood = neighbourhood.view;
    a.mask = mask.view;
    a.output = output.view;
    rec.out_base = reinterpret_cast<std::uintptr_t>(output.view.data);

    // One call per pixel: reserve them so the kernels rarely allocate.
    const Py_ssize_t rows = image.view.extents[0], cols = image.view.extents[1];
    if (rows > 0 && cols > 0 && rows <= (Py_ssize_t{1} << 20) / cols) {
        try {
            rec.calls.reserve(static_cast<std::size_t>(rows * cols));
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }

    Recorder* const previous = t_recorder;
    t_recorder = &rec;
    call_specialization(static_cast<std::size_t>(index), variant, a);
    t_recorder = previous;

    if (PyErr_Occurred()) {
        attach_calls(rec);
        return nullptr;
    }
    if (rec.out_of_memory) return PyErr_NoMemory();
    return calls_list(rec);
}

PyObject* bind(PyObject*, PyObject* args) {
    const char *key, *signature;
    if (!PyArg_ParseTuple(args, "ss:bind", &key, &signature)) return nullptr;
    if (quorvane_bind(key, signature) == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "null entry point");
        return nullptr;
    }
    Py_RETURN_TRUE;
}

PyObject* pick(PyObject*, PyObject* args) {
    const char* key;
    unsigned long a, b;
    if (!PyArg_ParseTuple(args, "skk:pick", &key, &a, &b)) return nullptr;
    for (const PickEntry& p : g_picks) {
        if (std::strcmp(p.key, key) != 0) continue;
        const unsigned long top = p.wide ? 65535 : 255;
        if (a > top || b > top) {
            return PyErr_Format(PyExc_OverflowError, "%s takes values 0 to %lu", key, top);
        }
        if (p.wide) {
            const auto fn = reinterpret_cast<quorvane_pick_u16>(p.entry);
            return PyLong_FromUnsignedLong(
                fn(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)));
        }
        const auto fn = reinterpret_cast<quorvane_pick_u8>(p.entry);
        return PyLong_FromUnsignedLong(
            fn(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)));
    }
    return PyErr_Format(PyExc_KeyError, "not a _max or _min key: '%s'", key);
}

PyObject* stray_calls(PyObject*, PyObject*) {
    return PyLong_FromLong(g_stray_calls.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------------------
// Module

void* bind_entry(const char* key, const char* signature) {
    void* entry = quorvane_bind(key, signature);
    if (entry == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "entry point '%s' is a null pointer", key);
    }
    return entry;
}

int add_tuple_of_keys(PyObject* module, const char* name, const char* const* keys,
                      std::size_t n) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (tuple == nullptr) return -1;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* k = PyUnicode_FromString(keys[i]);
        if (k == nullptr) {
            Py_DECREF(tuple);
            return -1;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), k);
    }
    const int rc = PyModule_AddObjectRef(module, name, tuple);
    Py_DECREF(tuple);
    return rc;
}

int exec_module(PyObject* module) {
    // Everything is bound before anything is stored, so a failed import
    // leaves what an earlier import bound in place.
    void* cores[std::size(g_cores)];
    void* picks[std::size(g_picks)];
    for (std::size_t i = 0; i < std::size(g_cores); ++i) {
        cores[i] = bind_entry(g_cores[i].key, g_cores[i].signature);
        if (cores[i] == nullptr) return -1;
    }
    for (std::size_t i = 0; i < std::size(g_picks); ++i) {
        picks[i] = bind_entry(g_picks[i].key, g_picks[i].signature);
        if (picks[i] == nullptr) return -1;
    }

    if (g_call_type == nullptr) {
        g_call_type = PyStructSequence_NewType(&kCallDesc);
        if (g_call_type == nullptr) return -1;
    }
    if (PyModule_AddObjectRef(module, "KernelCall", reinterpret_cast<PyObject*>(g_call_type))) {
        return -1;
    }

    PyObject* signatures = PyDict_New();
    if (signatures == nullptr) return -1;
    const char* core_keys[std::size(g_cores)];
    const char* pick_keys[std::size(g_picks)];
    bool ok = true;
    for (std::size_t i = 0; i < std::size(g_cores) && ok; ++i) {
        core_keys[i] = g_cores[i].key;
        PyObject* text = PyUnicode_FromString(g_cores[i].signature);
        ok = text != nullptr && PyDict_SetItemString(signatures, g_cores[i].key, text) == 0;
        Py_XDECREF(text);
    }
    for (std::size_t i = 0; i < std::size(g_picks) && ok; ++i) {
        pick_keys[i] = g_picks[i].key;
        PyObject* text = PyUnicode_FromString(g_picks[i].signature);
        ok = text != nullptr && PyDict_SetItemString(signatures, g_picks[i].key, text) == 0;
        Py_XDECREF(text);
    }
    ok = ok && PyModule_AddObjectRef(module, "SIGNATURES", signatures) == 0;
    ok = ok && add_tuple_of_keys(module, "CORE_KEYS", core_keys, std::size(core_keys)) == 0;
    ok = ok && add_tuple_of_keys(module, "PICK_KEYS", pick_keys, std::size(pick_keys)) == 0;
    Py_DECREF(signatures);
    if (!ok) return -1;

    for (std::size_t i = 0; i < std::size(g_cores); ++i) g_cores[i].entry = cores[i];
    for (std::size_t i = 0; i < std::size(g_picks); ++i) g_picks[i].entry = picks[i];
    return 0;
}

PyDoc_STRVAR(record_doc,
"record(key, image, neighbourhood, mask, output, col_shift=0, row_shift=0,\n"
"       fparam0=0.0, fparam1=0.0, iparam0=0, iparam1=0, bin_count=256, *,\n"
"       copy_histograms=True, variant='record', mark=None)\n"
"--\n"
"\n"
"Runs the _core specialization `key` once with a recording kernel and\n"
"returns the list of its KernelCall records, in call order.\n"
"\n"
"Each array argument is None (the empty view: owner None, no data, all\n"
"fields 0), an object exporting a buffer (its view, owned by the exporter),\n"
"or a pair (exporter, owner) giving the view of the exporter's buffer with\n"
"`owner` as its owner field. No layout or type is checked: the views are\n"
"passed as the buffers describe them. `output` is acquired writable.\n"
"\n"
"copy_histograms: True copies every count at every call, False none, an\n"
"integer n the first n. variant: 'record'; 'shrink' also sets extent 0 of\n"
"the kernel's own copy of the histogram record to 0; 'scramble' overwrites\n"
"the whole copy. mark: a number every kernel call writes into all of its\n"
"pixel's out_depth values (None: the kernel writes nothing).\n"
"\n"
"If _core fails, its exception is raised with the calls made before the\n"
"failure attached as `probe_calls`.");

PyMethodDef kMethods[] = {
    {"record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record)),
     METH_VARARGS | METH_KEYWORDS, record_doc},
    {"bind", bind, METH_VARARGS,
     "bind(key, signature) -> True\n\nBinds brennik's entry point `key` under `signature`, "
     "raising what the binding raises."},
    {"pick", pick, METH_VARARGS,
     "pick(key, a, b) -> int\n\nCalls the _max or _min entry point `key` with a and b."},
    {"stray_calls", stray_calls, METH_NOARGS,
     "stray_calls() -> int\n\nKernel calls so far that arrived on a thread with no record() "
     "in progress."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "rank_probe",
    "Test probe for brennik: records the arguments of every kernel call.",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_rank_probe(void) { return PyModuleDef_Init(&kModule); }
