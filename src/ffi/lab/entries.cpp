// ffi/lab/entries.cpp: the native lab module's functions: copy the inputs, run without the interpreter lock, build the result tuple.
#include "ffi/lab/entries.hpp"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "experiments/lab/allocation.hpp"
#include "experiments/lab/lean_run.hpp"
#include "experiments/lab/sample_draw.hpp"
#include "experiments/lab/seeded_study.hpp"
#include "experiments/lab/sweep.hpp"
#include "ffi/arguments.hpp"
#include "ffi/arrays.hpp"
#include "ffi/errors.hpp"
#include "ffi/function.hpp"
#include "ffi/lab/lab_arguments.hpp"
#include "ffi/lab/released_gil.hpp"
#include "ffi/vector_owner.hpp"
#include "math/block_cache.hpp"
#include "math/failure.hpp"

namespace kestrane::ffi::lab {

namespace {

namespace core = kestrane::lab;

/* How the lab reports its failures: a refused run (a failed check, lengths
   that do not fit) is a RuntimeError with the core's message, and memory
   refused for a caller-sized buffer a MemoryError that names the bytes.
   Everything else goes through the one boundary as for kestrane. */
template <class Work>
OwnedRef reporting_lab_failures(Work&& work) {
  // The handlers set Python exceptions, so the interpreter lock must be held again by the time a
  // failure from inside without_lock arrives here. Other exceptions, including a Python error
  // already raised by an argument check in `work`, pass through unchanged.
  try {
    return work();
  } catch (const core::AllocationRefused& refused) {
    raise_error(PyExc_MemoryError, refused.what());
  } catch (const Failure& failure) {
    raise_error(PyExc_RuntimeError, failure.what());
  }
}

/// A new array of `type` and shape `dims` holding a copy of `count` items at `data`.
OwnedRef new_array(std::initializer_list<npy_intp> dims, int type, const void* data,
                   std::size_t item_size) {
  // A freshly created array is contiguous and in row-major order, so one memcpy fills it whatever
  // its number of dimensions.
  std::vector<npy_intp> shape(dims);
  OwnedRef array = raise_if_null(
      PyArray_SimpleNew(static_cast<int>(shape.size()), shape.data(), type));
  // The item count comes from the shape alone, so `data` must hold at least that many items: shape
  // {2, 3, 4} with 8-byte items reads 24 items, or 192 bytes. A zero dimension makes the count 0.
  std::size_t count = 1;
  for (npy_intp d : shape) count *= static_cast<std::size_t>(d);
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (count > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), data,
                count * item_size);
  }
  return array;
}

// The length of `values` is not compared with `dims`; the caller passes a shape whose product does
// not exceed it.
OwnedRef doubles(std::initializer_list<npy_intp> dims, const std::vector<double>& values) {
  return new_array(dims, NPY_DOUBLE, values.data(), sizeof(double));
}

// Brings an unsigned size to NumPy's signed dimension type. The cast checks nothing, so `n` has to
// fit in npy_intp.
npy_intp dim(std::uint64_t n) { return static_cast<npy_intp>(n); }

// Takes the vector by value because it empties it: each reference moves into the tuple. If
// PyTuple_New fails, the vector still owns all items and drops them on the way out.
OwnedRef tuple_of(std::vector<OwnedRef> items) {
  OwnedRef tuple = raise_if_null(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyTuple_SET_ITEM steals the reference released here.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

// None, True and False are shared objects, so these take a new reference that the result tuple can
// then own and give up like any other item.
OwnedRef none() { return OwnedRef::borrow(Py_None); }
OwnedRef boolean(bool value) { return OwnedRef::borrow(value ? Py_True : Py_False); }

// ---- run ----

constexpr auto kRun = describe(
    "run", EntryKind::Function,
    std::tuple{parameter<convert_matrix_copy>("a"), parameter<convert_dynamic>("dyn"),
               parameter<convert_optional_vector>("x0"), parameter<convert_optional_vector>("y0"),
               parameter<convert_budget>("max_steps"), parameter<convert_tolerance>("tol"),
               parameter<convert_record>("record")},
    "One run from (x0, y0) until a gap below tol or max_steps steps:\n"
    "(steps, converged, gap, x, y, gaps | None, x_history | None, y_history | None).");

// The matrix, the dynamic and the start vectors arrive as copies owned by this call, so Python
// code that changes the original arrays while the lock is released cannot affect the run.
OwnedRef run(Matrix a, AnyDynamic optimizer, std::optional<Vector> x0, std::optional<Vector> y0,
             std::uint64_t max_steps, double tol, core::RecordMode record) {
  return reporting_lab_failures([&] {
    // A single run takes no progress callable; this counter only fills the parameter of
    // without_lock and stays 0.
    const std::atomic<std::uint64_t> nothing{0};
    // Both sizes are read before `a` is moved into the start state below, since the history shapes
    // still need them afterwards.
    const std::size_t r = a.rows();
    const std::size_t c = a.cols();
    core::LeanRun result = without_lock(nullptr, nothing, [&](StopCheck stop) {
      GameState state = core::start_state(std::move(a), x0, y0);
      return core::run_lean(state, optimizer, max_steps, core::threshold_of(tol), record, stop);
    });
    // The arrays are sized by the steps actually taken, not by max_steps. A run of a 3 by 2 game
    // that ends after 500 steps and records everything gives gaps of shape (500,), x_history (500,
    // 3) and y_history (500, 2).
    const npy_intp steps = dim(result.steps);
    return tuple_of(
        {raise_if_null(PyLong_FromUnsignedLongLong(result.steps)), boolean(result.converged),
         raise_if_null(PyFloat_FromDouble(result.gap)), copy_to_array(result.x.span()),
         copy_to_array(result.y.span()),
         record == core::RecordMode::none ? none()
                                          : take_over_vector(std::move(result.gaps), {steps}),
         record == core::RecordMode::all
             ? take_over_vector(std::move(result.x_history), {steps, dim(r)})
             : none(),
         record == core::RecordMode::all
             ? take_over_vector(std::move(result.y_history), {steps, dim(c)})
             : none()});
  });
}

// ---- sweep ----

constexpr auto kSweep = describe(
    "sweep", EntryKind::Function,
    std::tuple{parameter<convert_games>("games"), parameter<convert_dynamics>("dyns"),
               parameter<convert_optional_vector>("x0"), parameter<convert_optional_vector>("y0"),
               parameter<convert_budget>("max_steps"), parameter<convert_tolerance>("tol"),
               parameter<convert_record>("record"), parameter<convert_progress>("progress")},
    "Every (game, dyn) pair run from the same start, in parallel:\n"
    "(steps, converged, gap, x, y, gaps | None), arrays over (G, O).");

OwnedRef sweep(core::GameStack games, std::vector<AnyDynamic> dyns, std::optional<Vector> x0,
               std::optional<Vector> y0, std::uint64_t max_steps, double tol,
               core::RecordMode record, PyObject* progress) {
  return reporting_lab_failures([&] {
    // The record converter is shared with `run` and accepts 2, but a sweep result has no x or y
    // histories to return, so that code is refused before any work starts.
    if (record == core::RecordMode::all) {
      raise_value_error("argument 'record': a sweep records 0 (none) or 1 (gaps), not 2");
    }
    const core::SweepSettings settings{max_steps, core::threshold_of(tol),
                                       record == core::RecordMode::gaps, std::move(x0),
                                       std::move(y0)};
    // The sweep writes this counter while without_lock reads it for the progress reports, hence
    // the atomic. It lives outside the lambda so that both can refer to it.
    std::atomic<std::uint64_t> done{0};
    core::SweepResult result = without_lock(progress, done, [&](StopCheck stop) {
      return core::run_sweep(games, dyns, settings, done, stop);
    });
    // `games` and `dyns` were only lent to the sweep, so their sizes are still valid here.
    const npy_intp g = dim(games.count);
    const npy_intp o = dim(dyns.size());
    // The gap histories have max_steps entries for each pair, however early a pair stopped: 2
    // games, 3 dynamics and 1000 steps make 6000 doubles, or 48000 bytes. The other arrays are
    // copied.
    return tuple_of(
        {new_array({g, o}, NPY_INT64, result.steps.data(), sizeof(std::int64_t)),
         new_array({g, o}, NPY_BOOL, result.converged.data(), sizeof(std::uint8_t)),
         doubles({g, o}, result.gap), doubles({g, o, dim(games.rows)}, result.x),
         doubles({g, o, dim(games.cols)}, result.y),
         // The histories can be most of the memory: handed over, not copied.
         settings.record_gaps ? take_over_buffer(std::move(result.gaps), {g, o, dim(max_steps)})
                              : none()});
  });
}

// ---- study ----

/// A metric code: one of the run values, or a history metric of the fixed
/// module's table; ValueError otherwise.
core::StudyMetric study_metric(const std::string& code, double cutoff) {
  // The three run values are matched before the history metrics are tried; `cutoff` matters only
  // to the latter.
  if (code == "steps") return core::RunValue::steps;
  if (code == "converged") return core::RunValue::converged;
  if (code == "gap") return core::RunValue::gap;
  if (std::optional<MetricMethod> method = parse_metric_method(code, cutoff)) return *method;
  raise_value_error("argument 'metrics': unknown metric '" + code + "'");
}

// The entries stand in the order of the parameters of `study`. Neighbours such as seed,
// first_index and count share one type, so exchanging two of them would not show up as a type
// error.
constexpr auto kStudy = describe(
    "study", EntryKind::Function,
    std::tuple{parameter<convert_matrix_copy>("base"), parameter<convert_dynamic>("dyn"),
               parameter<convert_u64>("seed"), parameter<convert_u64>("first_index"),
               parameter<convert_u64>("count"), parameter<convert_rings>("rings"),
               parameter<convert_u64>("per_ring"), parameter<convert_budget>("max_steps"),
               parameter<convert_tolerance>("tol"), parameter<convert_norm_code>("norm"),
               parameter<convert_design>("design"),
               parameter<convert_names>("metrics"), parameter<convert_f64>("cutoff"),
               parameter<convert_optional_vector>("x0"), parameter<convert_optional_vector>("y0"),
               parameter<convert_progress>("progress")},
    "Samples first_index .. first_index + count - 1 of a seeded study:\n"
    "(norms | None, tuple of metric arrays in the order of `metrics`).");

OwnedRef study(Matrix base, AnyDynamic dyn, std::uint64_t seed, std::uint64_t first_index,
               std::uint64_t count, std::vector<MagnitudeRange> rings, std::uint64_t per_ring,
               std::uint64_t max_steps, double tol, int norm, core::PerturbationDesign design,
               std::vector<std::string> metrics,
               double cutoff, std::optional<Vector> x0, std::optional<Vector> y0,
               PyObject* progress) {
  return reporting_lab_failures([&] {
    // Must come before the ring check, which divides by per_ring.
    if (per_ring == 0) raise_value_error("argument 'per_ring': must be at least 1");
    // Sample i belongs to ring i / per_ring, so the last sample decides. With 3 rings of 100,
    // sample 299 falls in ring 2 and is accepted, while sample 300 would need ring 3 and is
    // refused. With a count of 0 there is no last sample, and the check is skipped.
    if (count > 0 && (first_index + count - 1) / per_ring >= rings.size()) {
      raise_value_error("argument 'rings': samples up to " +
                        std::to_string(first_index + count - 1) + " need more than " +
                        std::to_string(rings.size()) + " rings of " + std::to_string(per_ring));
    }
    if (first_index > UINT64_MAX - count) raise_value_error("argument 'count': index overflow");
    if (design == core::PerturbationDesign::radial && norm < 0) {
      raise_value_error("argument 'norm': the radial design scales its directions by a norm");
    }
    core::StudySettings settings;
    settings.seed = seed;
    settings.first_index = first_index;
    settings.count = count;
    settings.rings = std::move(rings);
    settings.per_ring = per_ring;
    settings.max_steps = max_steps;
    settings.threshold = core::threshold_of(tol);
    // The code -1 means no norm and must not be used as an index; the other codes select an entry
    // of kNorms.
    settings.norm = norm < 0 ? nullptr : kNorms[norm].function;
    settings.design = design;
    // Metric codes are parsed while the lock is still held, because an unknown one raises a
    // ValueError. Their order here fixes the order of the result columns.
    for (const std::string& code : metrics) settings.metrics.push_back(study_metric(code, cutoff));
    settings.x0 = std::move(x0);
    settings.y0 = std::move(y0);

    std::atomic<std::uint64_t> done{0};
    core::StudyResult result = without_lock(progress, done, [&](StopCheck stop) {
      return core::run_seeded_study(base, dyn, settings, done, stop);
    });
    const npy_intp n = dim(count);
    std::vector<OwnedRef> columns;
    // Column m belongs to metric m, and the metric decides which of the column's vectors is read.
    // The codes "steps" and "gap" thus give an int64 array followed by a float64 array.
    for (std::size_t m = 0; m < settings.metrics.size(); ++m) {
      const core::StudyColumn& column = result.columns[m];
      // Null for a history metric; such metrics and the run value `gap` both end in the float64
      // branch.
      const auto* value = std::get_if<core::RunValue>(&settings.metrics[m]);
      if (value != nullptr && *value == core::RunValue::steps) {
        columns.push_back(new_array({n}, NPY_INT64, column.counts.data(), sizeof(std::int64_t)));
      } else if (value != nullptr && *value == core::RunValue::converged) {
        columns.push_back(new_array({n}, NPY_BOOL, column.flags.data(), sizeof(std::uint8_t)));
      } else {
        columns.push_back(doubles({n}, column.values));
      }
    }
    // The second item is a tuple even when no metrics were asked for; it is then empty.
    return tuple_of({norm < 0 ? none() : doubles({n}, result.norms), tuple_of(std::move(columns))});
  });
}

// ---- perturbation ----

constexpr auto kPerturbation = describe(
    "perturbation", EntryKind::Function,
    std::tuple{parameter<convert_u64>("rows"), parameter<convert_u64>("cols"),
               parameter<convert_f64>("low"), parameter<convert_f64>("high"),
               parameter<convert_u64>("seed"), parameter<convert_u64>("index"),
               parameter<convert_design>("design"), parameter<convert_norm_code>("norm")},
    "The perturbation that sample `index` of a study seeded with `seed` draws.");

OwnedRef perturbation(std::uint64_t rows, std::uint64_t cols, double low, double high,
                      std::uint64_t seed, std::uint64_t index, core::PerturbationDesign design,
                      int norm) {
  return reporting_lab_failures([&] {
    Expected<MagnitudeRange> range = MagnitudeRange::create(low, high);
    if (!range.has_value()) {
      raise_value_error("not a valid magnitude range: " + range.error());
    }
    // Limits the matrix to 2^40 entries before it is allocated. Dividing the limit, rather than
    // multiplying rows by cols, avoids a product that could wrap in 64 bits; the test for zero
    // rows guards the division.
    if (rows != 0 && cols > (std::uint64_t{1} << 40) / rows) {
      // Widening before the multiplication keeps the reported size from wrapping at 64 bits: 2^32
      // by 2^32 doubles are 2^67 bytes. The exception becomes a MemoryError in
      // reporting_lab_failures.
      throw core::AllocationRefused(static_cast<unsigned __int128>(rows) * cols * sizeof(double),
                                    "a perturbation");
    }
    Matrix target(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    if (design == core::PerturbationDesign::radial && norm < 0) {
      raise_value_error("argument 'norm': the radial design scales its directions by a norm");
    }
    // Draws directly into `target` with the interpreter lock held, unlike the runs above; a null
    // function stands for no norm.
    core::draw_sample(target, seed, index, range.value(), design,
                      norm < 0 ? nullptr : kNorms[norm].function);
    return copy_to_array(target);
  });
}

// ---- release_memory ----

constexpr auto kReleaseMemory =
    describe("release_memory", EntryKind::Function, std::tuple{},
             "Give the blocks kept for reuse back to the system; the bytes given back.");

OwnedRef release_memory() {
  // Declared outside the macro pair, which opens and closes a block of its own; the value is
  // needed after it.
  std::size_t given = 0;
  // Unmapping up to the cache's bound takes a while: other threads may run.
  Py_BEGIN_ALLOW_THREADS
  given = release_cached_blocks();
  // Takes the lock back, which the creation of the Python integer below requires. Nothing between
  // the two macros may return or throw past this line, or the lock would stay released.
  Py_END_ALLOW_THREADS
  return raise_if_null(PyLong_FromSize_t(given));
}

}  // namespace

// The description and the function are both template arguments, so the converters are tied to the
// parameters they feed at compile time; `module` is the only run-time input.
OwnedRef make_run_function(PyObject* module) {
  return make_module_function<kRun, &run>(module);
}
OwnedRef make_sweep_function(PyObject* module) {
  return make_module_function<kSweep, &sweep>(module);
}
OwnedRef make_study_function(PyObject* module) {
  return make_module_function<kStudy, &study>(module);
}
OwnedRef make_perturbation_function(PyObject* module) {
  return make_module_function<kPerturbation, &perturbation>(module);
}
OwnedRef make_release_memory_function(PyObject* module) {
  return make_module_function<kReleaseMemory, &release_memory>(module);
}

}  // namespace kestrane::ffi::lab
