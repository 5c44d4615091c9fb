// tests/cpp/compile_fail/describe_refusals.cpp: entry descriptions a Python def would refuse, one per case, each of which must not compile.
#include "ffi/function.hpp"

/* Built once per case, with KESTRANE_CASE_<NAME> defined, by the tests in
   CMakeLists.txt: ACCEPTED must compile (so the file itself is sound), every
   other case must fail with its own static assertion's message. */

namespace kestrane::ffi {
namespace {

[[maybe_unused]] OwnedRef two_values(double, double) { return {}; }
[[maybe_unused]] OwnedRef self_and_value(PyObject*, double) { return {}; }

#if defined(KESTRANE_CASE_ACCEPTED)
// A default after the required parameters, and a method of one positional-only parameter.
constexpr auto kFunction = describe("f", EntryKind::Function,
                                    std::tuple{parameter<convert_f64>("a"),
                                               parameter<convert_f64>("b", 0.5)});
constexpr auto kMethod = describe_positional("m", EntryKind::Method,
                                             std::tuple{parameter<convert_f64>("a")});
static_assert(kFunction.required() == 1);
[[maybe_unused]] PyMethodDef rows[] = {method_entry<kFunction, &two_values>(),
                                       method_entry<kMethod, &self_and_value>()};
#elif defined(KESTRANE_CASE_DEFAULT_BEFORE_REQUIRED)
// def f(a=0.5, b): a required parameter after one with a default.
[[maybe_unused]] constexpr auto kFunction =
    describe("f", EntryKind::Function,
             std::tuple{parameter<convert_f64>("a", 0.5), parameter<convert_f64>("b")});
#elif defined(KESTRANE_CASE_TOO_MANY_PARAMETERS)
// One parameter more than the arity messages can name.
constexpr auto p = parameter<convert_f64>("p");
[[maybe_unused]] constexpr auto kFunction =
    describe("f", EntryKind::Function,
             std::tuple{p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p});
#elif defined(KESTRANE_CASE_METHOD_WITH_PARAMETERS)
// A method whose parameter may come by keyword: no calling convention of a method takes it.
constexpr auto kMethod =
    describe("m", EntryKind::Method, std::tuple{parameter<convert_f64>("a")});
[[maybe_unused]] PyMethodDef row = method_entry<kMethod, &self_and_value>();
#else
#error "define one KESTRANE_CASE_<NAME>"
#endif

}  // namespace
}  // namespace kestrane::ffi
