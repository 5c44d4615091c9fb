"""Property-based fuzzing of every constructor, static method, method, attribute and
function of the module.

Arguments come from wide strategies: arrays of every dtype, 0 to 4 dimensions,
empty, NaN, infinities, huge and tiny values, non-contiguous, negative-stride,
broadcast, read-only and subclass views; integers that are negative, beyond 2**64 or
unallocatably large; floats of every class; strings with any Unicode, blanks and
case; and arbitrary objects in every position. A call may return a result or raise
one of the documented exception types, nothing else: a SystemError, any other
exception or a crash of the process fails the run.

Integers that size an allocation are drawn either small or at least 2**50, so that a
call either finishes quickly or cannot allocate (an allocation of 2**50 doubles
exceeds any address space); middle sizes would only test the machine's memory.
"""

from __future__ import annotations

import pickle
from typing import Any, Callable

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as nps

import kestrane

from conftest import find_panic_type, under_address_sanitizer

# NumPy warns when Python's float conversion reads a masked element; the
# warnings-as-errors setting would turn NumPy's own notice into an outcome
# of ours, so it is let through here.
pytestmark = pytest.mark.filterwarnings("ignore:Warning. converting a masked element to nan:UserWarning")

PANIC = find_panic_type()

# Documented failure types. ValueError covers its subclass UnicodeEncodeError, which a
# str holding a lone surrogate raises while it is converted to text.
DOCUMENTED = (TypeError, OverflowError, ValueError, MemoryError)


class Refused(Exception):
    """Raised by the test's own objects from __index__ / __float__; it must pass through."""


FUZZ = settings(
    max_examples=300,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)


def attempt(call: Callable[[], Any]) -> Any:
    """The call's result, or None when it failed in a documented way."""
    try:
        result = call()
    except (*DOCUMENTED, Refused) as error:
        event(f"raised {type(error).__name__}")  # shown by --hypothesis-show-statistics
        return None
    except BaseException as error:
        if type(error) is not PANIC:
            raise
        assert len(error.args) == 1 and isinstance(error.args[0], str), error.args
        event("raised the panic exception")
        return None
    event("returned a result")
    return result


def invoke(function: Callable[..., Any], names: list[str], values: list[Any], by_keyword: list[bool]) -> Any:
    """Calls with each argument by position or by keyword (positions only before the first keyword)."""
    args: list[Any] = []
    kwargs: dict[str, Any] = {}
    for name, value, keyword in zip(names, values, by_keyword):
        if keyword or kwargs:
            kwargs[name] = value
        else:
            args.append(value)
    return attempt(lambda: function(*args, **kwargs))


# ---------------------------------------------------------------------------
# Strategies

SPECIAL_FLOATS = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e300, 1.7976931348623157e308,
                  -1.7976931348623157e308, np.inf, -np.inf, np.nan]
FLOAT_VALUES = st.one_of(st.floats(width=64), st.sampled_from(SPECIAL_FLOATS), st.floats(-4.0, 4.0))


class ArraySubclass(np.ndarray):
    """A NumPy subclass; arrays of it must be accepted like plain arrays."""


class IndexLike:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class FloatLike:
    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value


class Unconvertible:
    def __index__(self) -> int:
        raise Refused("no index")

    def __float__(self) -> float:
        raise Refused("no float")

    def __bool__(self) -> bool:
        raise Refused("no truth value")


class WrongReturn:
    def __index__(self) -> Any:
        return 1.5

    def __float__(self) -> Any:
        return "1.5"


@st.composite
def laid_out(draw: st.DrawFn, shape: tuple[int, ...], dtype: Any, elements: st.SearchStrategy[Any] | None) -> np.ndarray:
    """An array of `shape` in one of many layouts: strided, reversed, transposed,
    Fortran order, broadcast, read-only or a subclass view."""
    steps = [draw(st.sampled_from([1, 1, 2, -1, -3])) for _ in shape]
    base_shape = tuple(n * abs(step) for n, step in zip(shape, steps))
    base = draw(nps.arrays(dtype, base_shape, elements=elements))
    view = base[tuple(slice(None, None, step) for step in steps)] if shape else base[...]
    assert view.shape == shape
    layout = draw(st.sampled_from(["plain", "transposed", "fortran", "broadcast", "readonly", "subclass", "masked"]))
    if layout == "transposed" and view.ndim >= 2:
        view = np.ascontiguousarray(np.swapaxes(view, 0, -1)).swapaxes(0, -1)
    elif layout == "fortran":
        view = np.asfortranarray(view)
    elif layout == "broadcast" and view.ndim >= 1 and view.size:
        view = np.broadcast_to(view[(slice(0, 1),) * view.ndim], shape)
    elif layout == "readonly":
        view.flags.writeable = False
    elif layout == "subclass":
        view = view.view(ArraySubclass)
    elif layout == "masked":
        view = np.ma.masked_array(view, mask=draw(nps.arrays(np.bool_, shape)))
    return view


@st.composite
def float_arrays(draw: st.DrawFn, ndim: int, sides: tuple[int, ...] | None = None) -> np.ndarray:
    """A float64 array with exactly `ndim` dimensions (of the given sides, or 0 to 4 each)."""
    shape = sides if sides is not None else tuple(draw(st.integers(0, 4)) for _ in range(ndim))
    return draw(laid_out(shape, np.float64, FLOAT_VALUES))


@st.composite
def any_arrays(draw: st.DrawFn) -> np.ndarray:
    """An array of any dtype (any byte order) with 0 to 4 dimensions."""
    dtype = draw(st.one_of(nps.scalar_dtypes(), st.sampled_from([np.dtype(">f8"), np.dtype("<f8"), np.dtype(np.longdouble)])))
    shape = draw(nps.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3))
    elements = FLOAT_VALUES if dtype == np.float64 else None
    return draw(laid_out(shape, dtype, elements))


def sample_instances() -> list[Any]:
    state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.5, 0.5]), np.eye(2))
    optimizer = kestrane.Optimizer.ogda(0.1, 2)
    experiment = kestrane.Experiment(state, optimizer, 2)
    return [
        state, optimizer, experiment, experiment.run_experiment_until_convergence_in_place(),
        kestrane.Ogda(0.1, 2), kestrane.OmwuOomd(0.1, 2), kestrane.OmwuOftrl(0.1, 2),
        kestrane.scattered_exploration(np.eye(2), optimizer, 2, 2, 0.0, 1.0, "max", "max_last"),
        kestrane.concentric_exploration(np.eye(2), optimizer, 2, 2, 0.0, 1.0, 1, "max_last"),
    ]


INSTANCES = sample_instances()

ANY_OBJECT: st.SearchStrategy[Any] = st.one_of(
    st.none(), st.booleans(), st.integers(), FLOAT_VALUES, st.complex_numbers(), st.text(max_size=8),
    st.binary(max_size=8), st.lists(FLOAT_VALUES, max_size=4), st.tuples(st.integers(), FLOAT_VALUES),
    st.dictionaries(st.text(max_size=3), st.integers(), max_size=2), st.sampled_from(INSTANCES),
    st.sampled_from([getattr(kestrane, name) for name in kestrane.__all__]),
    st.sampled_from([object(), Unconvertible(), WrongReturn(), IndexLike(2), FloatLike(0.5), np.float64(0.5),
                     np.int64(-1), np.uint64(2**64 - 1), np.bool_(True), np.float32(np.nan), np.str_("max"),
                     Ellipsis, NotImplemented, int, float, str, np.ndarray]),
    any_arrays(),
)

# Integers that size allocations: small, negative, unallocatable, or beyond 2**64.
# Each kind of parameter has usable values, which let a call go deep, and wild ones,
# which must be refused in a documented way. A test makes up to two of its arguments
# wild, so that every position is fuzzed and many calls still reach the core.
SMALL = st.integers(0, 6)
UNALLOCATABLE = st.one_of(st.integers(2**50, 2**64 - 1), st.just(2**64 - 1))
USABLE_SIZES = st.one_of(SMALL, SMALL, SMALL, UNALLOCATABLE, SMALL.map(IndexLike), SMALL.map(np.uint64),
                         SMALL.map(np.int64), st.booleans())
OUT_OF_RANGE = st.one_of(st.integers(-(2**70), -1), st.integers(2**64, 2**200), st.sampled_from([2**64, -(2**63)]))
WILD_SIZES = st.one_of(OUT_OF_RANGE, OUT_OF_RANGE.map(IndexLike), st.integers(-3, -1).map(np.int64), ANY_OBJECT)

USABLE_REALS = st.one_of(FLOAT_VALUES, FLOAT_VALUES, st.integers(-10, 10), FLOAT_VALUES.map(FloatLike),
                         FLOAT_VALUES.map(np.float64), st.booleans())
WILD_REALS = st.one_of(st.integers(2**1100, 2**1200), st.integers(-(2**1200), -(2**1100)), ANY_OBJECT)


def cased(names: list[str], junk: bool) -> st.SearchStrategy[str]:
    """Known names in random letter case; with `junk`, with blanks or other characters around them."""
    def mangle(name: str, upper: list[bool], prefix: str, suffix: str) -> str:
        return prefix + "".join(c.upper() if u else c for c, u in zip(name, upper)) + suffix

    around = ["", " ", "\t", "\u0130", "\x00", "_10", "\u00df", "\ud800", "\u212a"] if junk else [""]
    return st.builds(mangle, st.sampled_from(names), st.lists(st.booleans(), min_size=16, max_size=16),
                     st.sampled_from(around), st.sampled_from(around))


METRICS = ["max_last", "max_last_10", "var_last", "var_last_10", "total_var"]
NORMS = ["max", "infinity", "frobenius"]
USABLE_METRICS = cased(METRICS, junk=False)
USABLE_NORMS = cased(NORMS, junk=False)
WILD_NAMES = st.one_of(cased(METRICS + NORMS, junk=True), st.text(max_size=12), st.just(""), ANY_OBJECT)
USABLE_BOOLS = st.one_of(st.booleans(), st.booleans().map(np.bool_))

OPTIMIZER_FACTORIES = [kestrane.Optimizer.ogda, kestrane.Optimizer.omwuoomd, kestrane.Optimizer.omwuoftrl]
STANDALONE = [kestrane.Ogda, kestrane.OmwuOomd, kestrane.OmwuOftrl]


@st.composite
def usable_optimizers(draw: st.DrawFn) -> Any:
    """An Optimizer with small dim and any eta; falls back to any object when refused."""
    factory = draw(st.sampled_from(OPTIMIZER_FACTORIES))
    made = attempt(lambda: factory(draw(st.one_of(FLOAT_VALUES, st.just(0.1))), draw(st.integers(0, 4))))
    return made if made is not None else factory(0.1, 1)


@st.composite
def games(draw: st.DrawFn) -> tuple[Any, Any, Any]:
    """x, y, a that mostly fit together (r x c game), sometimes not, sometimes not arrays."""
    r, c = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    fitting = draw(st.booleans())
    x = draw(float_arrays(1, (r,)) if fitting else st.one_of(float_arrays(1), ANY_OBJECT))
    y = draw(float_arrays(1, (c,)) if fitting else st.one_of(float_arrays(1), ANY_OBJECT))
    a = draw(float_arrays(2, (r, c)) if fitting else st.one_of(float_arrays(2), ANY_OBJECT))
    return x, y, a


KEYWORDS = st.lists(st.booleans(), min_size=9, max_size=9)

# name -> (usable values, wild values) of the parameters shared by several calls
PARAMETERS: dict[str, tuple[st.SearchStrategy[Any], st.SearchStrategy[Any]]] = {
    "a_delta": (float_arrays(2), ANY_OBJECT),
    "matrices": (st.one_of(st.integers(0, 3).flatmap(lambda m: float_arrays(3, (m, 2, 2))), float_arrays(3)), ANY_OBJECT),
    "optimizer": (usable_optimizers(), st.one_of(st.sampled_from(INSTANCES), ANY_OBJECT)),
    "num_exploration": (USABLE_SIZES, WILD_SIZES),
    "num_steps": (USABLE_SIZES, WILD_SIZES),
    # Under AddressSanitizer a refused `operator new` aborts the process instead of
    # throwing std::bad_alloc (no runtime option changes that), and the slice list is
    # a std::vector sized by num_slices. There the count stays small or beyond the
    # largest vector size, which is refused before any allocation.
    "num_slices": (st.one_of(SMALL, SMALL, st.integers(2**60, 2**64 - 1)) if under_address_sanitizer() else USABLE_SIZES,
                   WILD_SIZES),
    "eta": (USABLE_REALS, WILD_REALS),
    "dim": (USABLE_SIZES, WILD_SIZES),
    "inner_radius": (USABLE_REALS, WILD_REALS),
    "outer_radius": (USABLE_REALS, WILD_REALS),
    "cutoff": (USABLE_REALS, WILD_REALS),
    "norm_str": (USABLE_NORMS, WILD_NAMES),
    "metric_method": (USABLE_METRICS, WILD_NAMES),
    "normalize_matrix": (USABLE_BOOLS, ANY_OBJECT),
}


def draw_arguments(data: st.DataObject, names: list[str]) -> list[Any]:
    """One value per parameter, usable except for at most two wild positions."""
    wild = data.draw(st.sets(st.sampled_from(names), max_size=2), label="wild positions")
    return [data.draw(PARAMETERS[name][name in wild], label=name) for name in names]


# ---------------------------------------------------------------------------
# Constructors, static methods and attributes


@FUZZ
@given(game=games(), by_keyword=KEYWORDS)
def test_game_state_construction_and_attribute(game: tuple[Any, Any, Any], by_keyword: list[bool]) -> None:
    state = invoke(kestrane.GameState, ["x", "y", "a"], list(game), by_keyword)
    if state is not None:
        a = game[2]
        assert state.a.shape == a.shape
        np.testing.assert_array_equal(state.a, np.asarray(a))
        assert state.a is not state.a
        assert repr(state).startswith(f"GameState(shape={a.shape},")


@FUZZ
@given(factory=st.sampled_from(OPTIMIZER_FACTORIES + STANDALONE), data=st.data(), by_keyword=KEYWORDS,
       on_instance=st.booleans())
def test_optimizer_construction(factory: Any, data: st.DataObject, by_keyword: list[bool], on_instance: bool) -> None:
    if on_instance and factory in OPTIMIZER_FACTORIES:
        factory = getattr(INSTANCES[1], factory.__name__)  # static methods work on an instance too
    made = invoke(factory, ["eta", "dim"], draw_arguments(data, ["eta", "dim"]), by_keyword)
    if made is not None:
        assert type(made) in (kestrane.Optimizer, *STANDALONE)
        assert repr(made).startswith(type(made).__name__ + "(")


@FUZZ
@given(cls=st.sampled_from([kestrane.GameResult, kestrane.Optimizer, kestrane.PyScatteredOutput, kestrane.PyConcentricOutput]),
       args=st.lists(ANY_OBJECT, max_size=3), kwargs=st.dictionaries(st.text(max_size=4), ANY_OBJECT, max_size=2))
def test_classes_without_constructor_refuse_every_call(cls: type, args: list[Any], kwargs: dict[str, Any]) -> None:
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


@FUZZ
@given(target=st.sampled_from(INSTANCES), name=st.one_of(st.sampled_from(
    ["a", "x_history", "y_history", "gaps_history", "norms", "metrics", "slice_boundaries", "__dict__", "eta"]),
    st.text(min_size=1, max_size=8)), value=ANY_OBJECT)
def test_attributes_can_be_neither_set_nor_deleted(target: Any, name: str, value: Any) -> None:
    before = {attr: getattr(target, attr) for attr in ("a", "x_history", "norms", "slice_boundaries") if hasattr(target, attr)}
    with pytest.raises((AttributeError, TypeError)):
        setattr(target, name, value)
    with pytest.raises((AttributeError, TypeError)):
        delattr(target, name)
    for attr, old in before.items():
        np.testing.assert_array_equal(getattr(target, attr), old)


@FUZZ
@given(function=st.sampled_from([kestrane.GameState, kestrane.Experiment, kestrane.Ogda, kestrane.OmwuOomd,
                                 kestrane.OmwuOftrl, *OPTIMIZER_FACTORIES, kestrane.scattered_exploration,
                                 kestrane.concentric_exploration, kestrane.neighborhood_exploration,
                                 INSTANCES[2].run_experiment_until_convergence_in_place]),
       args=st.lists(ANY_OBJECT, max_size=10),
       kwargs=st.dictionaries(st.sampled_from(["x", "a", "state", "eta", "dim", "num_steps", "cutoff", "optimizer",
                                               "matrices", "metric_method", "bogus", ""]), ANY_OBJECT, max_size=3))
def test_any_arity_and_keywords(function: Callable[..., Any], args: list[Any], kwargs: dict[str, Any]) -> None:
    attempt(lambda: function(*args, **kwargs))


# ---------------------------------------------------------------------------
# Experiment and its run


@FUZZ
@given(game=games(), data=st.data(), by_keyword=KEYWORDS, runs=st.integers(1, 2))
def test_experiment_construction_and_runs(game: tuple[Any, Any, Any], data: st.DataObject, by_keyword: list[bool],
                                          runs: int) -> None:
    state = attempt(lambda: kestrane.GameState(*game))
    sizes = (len(game[0]), len(game[1])) if state is not None else (0, 0)
    if state is None or data.draw(st.booleans(), label="wild state"):
        state = data.draw(st.one_of(st.sampled_from(INSTANCES), ANY_OBJECT), label="state")
        sizes = (2, 2)  # the only GameState among the instances is a 2 x 2 game
    optimizer, num_steps = draw_arguments(data, ["optimizer", "num_steps"])
    experiment = invoke(kestrane.Experiment, ["state", "optimizer", "num_steps"], [state, optimizer, num_steps], by_keyword)
    if experiment is None:
        return
    for _ in range(runs):
        result = attempt(experiment.run_experiment_until_convergence_in_place)
        assert repr(experiment).startswith("Experiment(num_steps=")
        if result is None:
            continue
        steps = int(num_steps.__index__())
        assert result.x_history.shape == (steps, sizes[0])
        assert result.y_history.shape == (steps, sizes[1])
        assert result.gaps_history.shape == (steps,)
        assert result.gaps_history is not result.gaps_history
        assert repr(result).startswith(f"GameResult(rows={steps}, converged_at=")


# ---------------------------------------------------------------------------
# The three studies

SCATTERED = ["a_delta", "optimizer", "num_exploration", "num_steps", "inner_radius", "outer_radius", "norm_str",
             "metric_method", "cutoff"]
CONCENTRIC = ["a_delta", "optimizer", "num_exploration", "num_steps", "inner_radius", "outer_radius", "num_slices",
              "metric_method", "cutoff"]
NEIGHBORHOOD = ["matrices", "optimizer", "num_steps", "normalize_matrix"]


def study_call(data: st.DataObject, function: Callable[..., Any], names: list[str], by_keyword: list[bool]) -> tuple[Any, dict[str, Any]]:
    """Calls a study with drawn arguments, leaving `cutoff` to its default at times."""
    if names[-1] == "cutoff" and data.draw(st.booleans(), label="default cutoff"):
        names = names[:-1]
    values = draw_arguments(data, names)
    return invoke(function, names, values, by_keyword), dict(zip(names, values))


@FUZZ
@given(data=st.data(), by_keyword=KEYWORDS)
def test_scattered_exploration(data: st.DataObject, by_keyword: list[bool]) -> None:
    out, args = study_call(data, kestrane.scattered_exploration, SCATTERED, by_keyword)
    if out is not None:
        count = int(args["num_exploration"].__index__())
        assert out.norms.shape == out.metrics.shape == (count,)
        assert out.norms is out.norms
        assert repr(out) == f"PyScatteredOutput(samples={count})"


@FUZZ
@given(data=st.data(), by_keyword=KEYWORDS)
def test_concentric_exploration(data: st.DataObject, by_keyword: list[bool]) -> None:
    out, args = study_call(data, kestrane.concentric_exploration, CONCENTRIC, by_keyword)
    if out is not None:
        slices, count = int(args["num_slices"].__index__()), int(args["num_exploration"].__index__())
        assert out.slice_boundaries.shape == (slices, 2)
        assert out.metrics.shape == (slices, count // slices)
        assert out.metrics is out.metrics
        assert repr(out) == f"PyConcentricOutput(rings={slices}, samples_per_ring={count // slices})"


@FUZZ
@given(data=st.data(), by_keyword=KEYWORDS)
def test_neighborhood_exploration(data: st.DataObject, by_keyword: list[bool]) -> None:
    results, args = study_call(data, kestrane.neighborhood_exploration, NEIGHBORHOOD, by_keyword)
    if results is not None:
        assert isinstance(results, list) and len(results) == args["matrices"].shape[0]
        steps = int(args["num_steps"].__index__())
        for result in results:
            assert result.x_history.shape == result.y_history.shape == (steps, 2)
            assert result.gaps_history.shape == (steps,)


# ---------------------------------------------------------------------------
# Pickle state: __setstate__ and the private rebuilders take anything that a doctored
# pickle can hold. Malformed state is refused with TypeError or ValueError, nothing
# else; well-typed state of any values and lengths is kept, and what is then done with
# the object fails, if at all, in a documented way.

V2 = np.array([0.5, 0.5])
STATE_ITEMS = st.one_of(float_arrays(1), float_arrays(2), ANY_OBJECT)
STATES = st.one_of(st.tuples(float_arrays(1), float_arrays(1)), st.lists(STATE_ITEMS, max_size=3).map(tuple), ANY_OBJECT)
REBUILDERS = {
    kestrane.GameResult._from_arrays: (float_arrays(2), float_arrays(2), float_arrays(1)),
    kestrane.PyScatteredOutput._from_arrays: (float_arrays(1), float_arrays(1)),
    kestrane.PyConcentricOutput._from_arrays: (float_arrays(2), float_arrays(2)),
}


def accepted(call: Callable[[], Any]) -> bool:
    """Whether the call went through; False when it refused its input with TypeError or ValueError."""
    try:
        call()
    except (TypeError, ValueError) as error:
        event(f"refused with {type(error).__name__}")
        return False
    return True


@FUZZ
@given(target=st.sampled_from(["GameState", *OPTIMIZER_FACTORIES]), state=STATES, steps=st.integers(0, 3))
def test_setstate_of_any_state(target: Any, state: Any, steps: int) -> None:
    if target == "GameState":
        obj = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.5, 0.5]), np.eye(2))
    else:
        obj = target(0.1, 2)
    before = pickle.dumps(obj)
    if accepted(lambda: obj.__setstate__(state)):
        kept = pickle.loads(pickle.dumps(obj)).__reduce__()[2]
        for got, given_array in zip(kept, state):
            np.testing.assert_array_equal(got, np.asarray(given_array))
    else:
        assert pickle.dumps(obj) == before  # refused: nothing was changed
    other = kestrane.Optimizer.ogda(0.1, 2) if target == "GameState" else kestrane.GameState(V2, V2, np.eye(2))
    game, optimizer = (obj, other) if target == "GameState" else (other, obj)
    attempt(lambda: kestrane.Experiment(game, optimizer, steps).run_experiment_until_convergence_in_place())
    attempt(lambda: kestrane.neighborhood_exploration(np.ones((1, 2, 2)), optimizer, steps, False))


@FUZZ
@given(data=st.data(), wild=st.booleans())
def test_rebuilders_of_any_arrays(data: st.DataObject, wild: bool) -> None:
    rebuild = data.draw(st.sampled_from(list(REBUILDERS)))
    strategies = REBUILDERS[rebuild]
    count = data.draw(st.integers(0, len(strategies) + 1) if wild else st.just(len(strategies)))
    args = [data.draw(STATE_ITEMS if wild else strategies[i]) for i in range(count)]
    rebuilt: list[Any] = []
    if accepted(lambda: rebuilt.append(rebuild(*args))):
        for got, given_array in zip(pickle.loads(pickle.dumps(rebuilt[0])).__reduce__()[1], args):
            np.testing.assert_array_equal(got, np.asarray(given_array))
