// quorvane.filters.rank.brennik: the sliding-window histogram engine behind
// the rank filters. It has no Python functions; its import publishes the
// native entry points (_core in eight type combinations, _max, _min) in the
// module attribute __pyx_capi__ for the library's kernel modules.
#include "rank_core.h"

#include "frame/constant_table.h"
#include "frame/lasting.h"
#include "frame/module_exec.h"
#include "frame/numpy_interface.h"
#include "frame/numpy_module.h"

#include <quorvane/brennik.h>

#include <cstddef>

namespace brennik {
namespace {

// The public record and the frame's are one layout.
static_assert(sizeof(quorvane_view) == sizeof(qv::ArrayView));
static_assert(offsetof(quorvane_view, data) == offsetof(qv::ArrayView, data));
static_assert(offsetof(quorvane_view, extents) == offsetof(qv::ArrayView, extents));
static_assert(offsetof(quorvane_view, strides) == offsetof(qv::ArrayView, strides));
static_assert(offsetof(quorvane_view, suboffsets) == offsetof(qv::ArrayView, suboffsets));

constexpr const char* kBuiltinNames[] = {BRENNIK_BUILTINS(QV_BUILTIN_NAME)};

constexpr qv::ModuleInfo kInfo{"brennik", "quorvane.filters.rank.brennik",
                               "quorvane/filters/rank/brennik", kBuiltinNames};

// The lines that the import's traceback entries name: a contract published to
// callers, who match them, not places in any file of this source. (_core's
// lines stand with its checks and its working arrays.)
constexpr int kLineModule = 1;
constexpr int kLineImportNumpy = 6;
constexpr int kLineNumpyInterface = 9;

// _max and _min compare unsigned over the type's full width.
template <typename T>
T pick_max(T a, T b) noexcept {
    return a >= b ? a : b;
}

template <typename T>
T pick_min(T a, T b) noexcept {
    return a <= b ? a : b;
}

struct EntryPoint {
    const char* key;
    void* address;
    const char* signature;
};

template <typename Function>
void* address_of(Function function) {
    return reinterpret_cast<void*>(function);
}

// Registration order is the table's iteration order.
const EntryPoint kEntryPoints[] = {
    {QUORVANE_MAX_KEY_U8, address_of(&pick_max<std::uint8_t>), QUORVANE_PICK_SIGNATURE_U8},
    {QUORVANE_MAX_KEY_U16, address_of(&pick_max<std::uint16_t>), QUORVANE_PICK_SIGNATURE_U16},
    {QUORVANE_MIN_KEY_U8, address_of(&pick_min<std::uint8_t>), QUORVANE_PICK_SIGNATURE_U8},
    {QUORVANE_MIN_KEY_U16, address_of(&pick_min<std::uint16_t>), QUORVANE_PICK_SIGNATURE_U16},
    {QUORVANE_CORE_KEY_U8_U8, address_of(&core<std::uint8_t, std::uint8_t>),
     QUORVANE_CORE_SIGNATURE_U8_U8},
    {QUORVANE_CORE_KEY_U8_U16, address_of(&core<std::uint8_t, std::uint16_t>),
     QUORVANE_CORE_SIGNATURE_U8_U16},
    {QUORVANE_CORE_KEY_U16_U8, address_of(&core<std::uint16_t, std::uint8_t>),
     QUORVANE_CORE_SIGNATURE_U16_U8},
    {QUORVANE_CORE_KEY_U16_U16, address_of(&core<std::uint16_t, std::uint16_t>),
     QUORVANE_CORE_SIGNATURE_U16_U16},
    {QUORVANE_CORE_KEY_F32_U8, address_of(&core<float, std::uint8_t>),
     QUORVANE_CORE_SIGNATURE_F32_U8},
    {QUORVANE_CORE_KEY_F32_U16, address_of(&core<float, std::uint16_t>),
     QUORVANE_CORE_SIGNATURE_F32_U16},
    {QUORVANE_CORE_KEY_F64_U8, address_of(&core<double, std::uint8_t>),
     QUORVANE_CORE_SIGNATURE_F64_U8},
    {QUORVANE_CORE_KEY_F64_U16, address_of(&core<double, std::uint16_t>),
     QUORVANE_CORE_SIGNATURE_F64_U16},
};

// Stores one capsule in __pyx_capi__, creating the table on first use. The
// capsule names the static signature text without copying it.
int publish_entry_point(PyObject* module, const EntryPoint& entry) {
    Ref table = Ref::steal(PyObject_GetAttrString(module, "__pyx_capi__"));
    if (!table) {
        PyErr_Clear();
        table = Ref::steal(PyDict_New());
        if (!table || PyObject_SetAttrString(module, "__pyx_capi__", table.get()) < 0) return -1;
    }
    Ref capsule = Ref::steal(PyCapsule_New(entry.address, entry.signature, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItemString(table.get(), entry.key, capsule.get());
}

constexpr qv::TextConstant<Constants> kTexts[] = {
    {&Constants::np, "np"},
    {&Constants::numpy, "numpy"},
    {&Constants::hstack, "hstack"},
    {&Constants::vstack, "vstack"},
    {&Constants::zeros, "zeros"},
    {&Constants::diff, "diff"},
    {&Constants::axis, "axis"},
    {&Constants::view, "view"},
    {&Constants::uint8, "uint8"},
    {&Constants::intp, "intp"},
    {&Constants::empty, "empty"},
    {&Constants::dtype, "dtype"},
};

constexpr qv::NumberConstant<Constants> kNumbers[] = {
    {&Constants::zero, 0},
    {&Constants::one, 1},
};

int create_constants() { return qv::make_constants(constants(), kTexts, kNumbers); }

int create_cached_objects() {
    Constants& k = constants();
    k.axis0_kwargs = Ref::steal(PyDict_New());
    k.axis1_kwargs = Ref::steal(PyDict_New());
    if (!k.axis0_kwargs || !k.axis1_kwargs) return -1;
    if (PyDict_SetItem(k.axis0_kwargs.get(), k.axis.get(), k.zero.get()) < 0 ||
        PyDict_SetItem(k.axis1_kwargs.get(), k.axis.get(), k.one.get()) < 0)
        return -1;
    return 0;
}

// The entry points in __pyx_capi__, in registration order.
int publish() {
    for (const EntryPoint& entry : kEntryPoints)
        if (publish_entry_point(frame().module(), entry) < 0) return -1;
    return 0;
}

// The module's statements: NumPy bound as np, NumPy's native interface.
int run_statements() {
    if (frame().set_attr("np", qv::import_numpy_module(frame().dict())) < 0)
        return kLineImportNumpy;
    if (qv::import_numpy_interface(frame().builtin(kImportError)) < 0) return kLineNumpyInterface;
    return 0;
}

constexpr qv::ModuleSteps kSteps{
    .module_line = kLineModule,
    .array_views = true,
    .create_constants = create_constants,
    .create_cached_objects = create_cached_objects,
    .publish = publish,
    .run_statements = run_statements,
};

}  // namespace

qv::ModuleFrame& frame() noexcept { return qv::lasting_instance<qv::ModuleFrame, kInfo>(); }
Constants& constants() noexcept { return qv::lasting_instance<Constants>(); }

}  // namespace brennik

QV_DEFINE_MODULE(brennik, brennik::frame(), brennik::kSteps)
