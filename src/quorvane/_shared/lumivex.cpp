// quorvane._shared.lumivex: lumivex(x), an exponent-field approximation of
// e^x. x times 2^20/ln 2 is truncated to 32 bits, offset by a bias and used as
// the upper word of a double whose lower word is zero.
#include "frame/arg_binding.h"
#include "frame/constant_table.h"
#include "frame/function_types.h"
#include "frame/fused_dispatch.h"
#include "frame/lasting.h"
#include "frame/module_exec.h"
#include "frame/module_frame.h"
#include "frame/numpy_interface.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumivex {
namespace {

using qv::Ref;

// ---------------------------------------------------------------------------
// The arithmetic

// The double nearest to 2^20 / ln 2.
constexpr double kExpScale = 1512775.3951951857;
static_assert(std::bit_cast<std::uint64_t>(kExpScale) == 0x41371547652B82FEull);
// The upper word of 1.0 minus 60801, which centres the relative error.
constexpr std::uint32_t kExpBias = 0x3FEF127F;

// Truncation toward zero to 32 bits, giving INT32_MIN for NaN, the
// infinities and everything out of range, as the processor's conversion does.
[[gnu::always_inline]] inline std::int32_t truncate_to_int32(double t) {
#if defined(__SSE2__)
    return _mm_cvttsd_si32(_mm_set_sd(t));
#else
    if (t > -2147483649.0 && t < 2147483648.0) return static_cast<std::int32_t>(t);
    return INT32_MIN;
#endif
}

// Rounds to single precision by the IEEE rules: overflow gives an infinity,
// a NaN stays a NaN of its sign and payload, made quiet.
[[gnu::always_inline]] inline float round_to_single(double value) {
#if defined(__SSE2__)
    return _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(value)));
#else
    return static_cast<float>(value);
#endif
}

[[gnu::always_inline]] inline double lumivex_f64(double x) {
    const double t = x * kExpScale;
    // The bias is added after the truncation; the 32-bit sum wraps.
    const std::uint32_t hi = static_cast<std::uint32_t>(truncate_to_int32(t)) + kExpBias;
    return std::bit_cast<double>(static_cast<std::uint64_t>(hi) << 32);
}

[[gnu::always_inline]] inline float lumivex_f32(float x) {
    return round_to_single(lumivex_f64(static_cast<double>(x)));
}

// ---------------------------------------------------------------------------
// Module state

// Builtins cached at import, in this order; a missing one fails the import
// with NameError.
#define LUMIVEX_BUILTINS(X)      \
    X(kTypeError, "TypeError")   \
    X(kImportError, "ImportError")

enum Builtin { LUMIVEX_BUILTINS(QV_BUILTIN_INDEX) };
constexpr const char* kBuiltinNames[] = {LUMIVEX_BUILTINS(QV_BUILTIN_NAME)};

constexpr qv::ModuleInfo kInfo{"lumivex", "quorvane._shared.lumivex", "quorvane/_shared/lumivex",
                               kBuiltinNames};

constexpr const char kFunctionEntry[] = "quorvane._shared.lumivex.lumivex";

// The lines that the module's traceback entries name: a contract published
// to callers, who match them, not places in any file of this source.
constexpr int kLineModule = 1;
constexpr int kLineImportNumpy = 4;
constexpr int kLineDefinition = 6;
constexpr int kLineResult = 7;

// lumivex's one parameter, also its one local, as its code object names it.
constexpr int kParameterCount = 1;
constexpr const char* kVariableNames[] = {"x"};

struct Constants {
    // Strings; once they exist, failures add the "init" entry.
    Ref str_x, key_float32, key_float64, name;
    // Cached objects made from them.
    Ref code;
};

constexpr qv::TextConstant<Constants> kTexts[] = {
    {&Constants::str_x, "x"},
    {&Constants::key_float32, "float32_t"},
    {&Constants::key_float64, "float64_t"},
    {&Constants::name, "lumivex"},
};

qv::ModuleFrame& frame() noexcept { return qv::lasting_instance<qv::ModuleFrame, kInfo>(); }
Constants& constants() noexcept { return qv::lasting_instance<Constants>(); }

// ---------------------------------------------------------------------------
// The variants

// Binds the one parameter `x`, the common case taking no detour.
inline int bind_x(PyObject* args, PyObject* kwargs, Ref* x) {
    if (!kwargs && PyTuple_GET_SIZE(args) == kParameterCount) {
        *x = Ref::borrow(PyTuple_GET_ITEM(args, 0));
        return 0;
    }
    PyObject* const names[] = {constants().str_x.get()};
    return qv::bind_arguments("lumivex", args, kwargs, names, {x, kParameterCount});
}

template <bool kSingle>
PyObject* lumivex_variant(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    Ref bound;
    if (bind_x(args, kwargs, &bound) < 0) {
        frame().traceback(kFunctionEntry, kLineDefinition);
        return nullptr;
    }
    PyObject* const x = bound.get();
    // An exact float is read directly; nothing else runs that could leave an
    // exception pending, so only the converted path needs the test below.
    const bool exact = PyFloat_CheckExact(x);
    double value;
    if (exact) {
        value = PyFloat_AS_DOUBLE(x);
    } else {
        value = PyFloat_AsDouble(x);
        if (value == -1.0 && PyErr_Occurred()) {
            frame().traceback(kFunctionEntry, kLineDefinition);
            return nullptr;
        }
    }
    const double result =
        kSingle ? static_cast<double>(lumivex_f32(round_to_single(value))) : lumivex_f64(value);
    PyObject* boxed = !exact && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(result);
    if (!boxed) frame().traceback(kFunctionEntry, kLineResult);
    return boxed;
}

// ---------------------------------------------------------------------------
// The dispatcher: every float, subclasses included, selects the single
// precision variant; nothing else is accepted.

constexpr qv::DispatcherEntry kDispatcherEntry{
    frame, "quorvane._shared.lumivex.__pyx_fused_cpdef", kLineDefinition};

PyObject* choose_variant(PyObject* function, PyObject* signatures, PyObject* args,
                         PyObject* kwargs, PyObject*, PyObject* sigindex) noexcept {
    Constants& k = constants();
    PyObject* const type_error = frame().builtin(kTypeError);
    const Ref x =
        qv::dispatched_argument(args, kwargs, k.str_x.get(), kParameterCount, type_error);
    if (!x) return kDispatcherEntry.failed();
    PyTypeObject* type = Py_TYPE(x.get());
    PyObject* key = (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type))
                        ? k.key_float32.get()
                        : nullptr;
    PyObject* variant = qv::select_variant(function, signatures, sigindex, key, type_error);
    return variant ? variant : kDispatcherEntry.failed();
}

qv::FusedRecords kLumivexRecords{
    qv::dispatcher_record("lumivex"), choose_variant,
    {qv::variant_record("__pyx_fuse_0lumivex", lumivex_variant<true>),
     qv::variant_record("__pyx_fuse_1lumivex", lumivex_variant<false>)}};

// ---------------------------------------------------------------------------
// Import

int create_constants() { return qv::make_constants(constants(), kTexts); }

int create_cached_objects() {
    Constants& k = constants();
    k.code = Ref::steal(
        frame().function_code(k.name.get(), kParameterCount, kVariableNames, kLineDefinition));
    return k.code ? 0 : -1;
}

int build_lumivex() {
    const Constants& k = constants();
    return qv::define_fused_function(frame(), kLumivexRecords,
                                     {k.key_float32.get(), k.key_float64.get()}, k.name.get(),
                                     k.code.get());
}

// The module's statements: NumPy's native interface, the function lumivex.
int run_statements() {
    if (qv::import_numpy_interface(frame().builtin(kImportError)) < 0) return kLineImportNumpy;
    if (build_lumivex() < 0) return kLineDefinition;
    return 0;
}

constexpr qv::ModuleSteps kSteps{
    .module_line = kLineModule,
    .functions = true,
    .create_constants = create_constants,
    .create_cached_objects = create_cached_objects,
    .run_statements = run_statements,
};

}  // namespace
}  // namespace lumivex

QV_DEFINE_MODULE(lumivex, lumivex::frame(), lumivex::kSteps)
