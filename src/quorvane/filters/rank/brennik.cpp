// quorvane.filters.rank.brennik: the sliding-window histogram engine behind
// the rank filters. It has no Python functions; its import publishes the
// native entry points (_core in eight type combinations, _max, _min) in the
// module attribute __pyx_capi__ for the library's kernel modules.
#include "rank_core.h"

#include "frame/constant_table.h"
#include "frame/lasting.h"
#include "frame/numpy_interface.h"
#include "frame/numpy_module.h"
#include "frame/type_sizes.h"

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
int publish(PyObject* module, const EntryPoint& entry) {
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

}  // namespace

int exec_module(PyObject* module) noexcept {
    qv::ModuleFrame& f = frame();
    if (const int proceed = f.guard(module); proceed <= 0) return proceed;
    if (f.begin(module) < 0 || create_constants() < 0) return f.fail(kLineModule);
    f.constants_ready();

    if (f.enter_module_table() < 0 || f.cache_builtins() < 0 || create_cached_objects() < 0)
        return f.fail(kLineModule);
    for (const EntryPoint& entry : kEntryPoints)
        if (publish(module, entry) < 0) return f.fail(kLineModule);
    if (qv::ready_view_types(kInfo.qualified_name) < 0 || qv::check_type_sizes() < 0)
        return f.fail(kLineModule);
    if (int line = qv::complete_view_support(f.dict(), f.qualified_name_object()))
        return f.fail(line, qv::kStringSource);
    if (f.set_attr("np", qv::import_numpy_module(f.dict())) < 0) return f.fail(kLineImportNumpy);
    if (qv::import_numpy_interface(f.builtin(kImportError)) < 0) return f.fail(kLineNumpyInterface);
    if (f.set_attr("__test__", PyDict_New()) < 0) return f.fail(kLineModule);
    return 0;
}

qv::ModuleFrame& frame() noexcept {
    static qv::Lasting<qv::ModuleFrame> instance(kInfo);
    return *instance;
}

Constants& constants() noexcept {
    static qv::Lasting<Constants> instance;
    return *instance;
}

}  // namespace brennik

QV_DEFINE_MODULE(brennik, brennik::frame(), brennik::exec_module)
