"""Every class, method, attribute and function of kestrane in use, on small games.

tests/test_stub.py type-checks this file with ``mypy --strict`` against the installed
module, so each ``assert_type`` pins a result type that the stub declares, and every
parameter is passed by keyword at least once so that the stub's parameter names are
checked too. The same file also runs as a script and checks, at run time, that the
values have the shapes and dtype that the stub promises.
"""

import copy
import pickle
from typing import assert_type

import numpy
from numpy.typing import NDArray

import kestrane

FloatArray = NDArray[numpy.float64]

RPS = numpy.array([[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]])
PENNIES = numpy.array([[1.0, -1.0], [-1.0, 1.0]])


def check_float_array(value: FloatArray, shape: tuple[int, ...]) -> None:
    assert isinstance(value, numpy.ndarray)
    assert value.dtype == numpy.float64
    assert value.shape == shape, (value.shape, shape)


def game_state_and_experiment() -> None:
    state = kestrane.GameState(x=numpy.array([0.6, 0.3, 0.1]), y=numpy.array([1.0, 0.0, 0.0]), a=RPS)
    assert_type(state, kestrane.GameState)
    assert_type(state.a, FloatArray)
    check_float_array(state.a, (3, 3))

    optimizer = kestrane.Optimizer.ogda(eta=0.1, dim=3)
    assert_type(optimizer, kestrane.Optimizer)
    experiment = kestrane.Experiment(state=state, optimizer=optimizer, num_steps=20)
    assert_type(experiment, kestrane.Experiment)

    result = experiment.run_experiment_until_convergence_in_place()
    assert_type(result, kestrane.GameResult)
    assert_type(result.x_history, FloatArray)
    assert_type(result.y_history, FloatArray)
    assert_type(result.gaps_history, FloatArray)
    check_float_array(result.x_history, (20, 3))
    check_float_array(result.y_history, (20, 3))
    check_float_array(result.gaps_history, (20,))
    # The run changed the state in place: a second run starts where the first stopped.
    again = experiment.run_experiment_until_convergence_in_place()
    assert not numpy.array_equal(again.x_history[0], result.x_history[0])


def optimizers() -> None:
    # The static methods, reached through the class and through an instance; an int
    # eta is converted to float.
    kinds = (kestrane.Optimizer.ogda, kestrane.Optimizer.omwuoomd, kestrane.Optimizer.omwuoftrl)
    made = [make(0.05, 1) for make in kinds]
    made.append(made[0].omwuoftrl(1, 2))
    for optimizer in made:
        assert_type(optimizer, kestrane.Optimizer)
        assert type(optimizer) is kestrane.Optimizer
    state = kestrane.GameState(numpy.array([0.5, 0.5]), numpy.array([0.5, 0.5]), PENNIES)
    # dim 1 fits any game: the vectors take the game's sizes at the first step.
    gaps = kestrane.Experiment(state, made[1], 5).run_experiment_until_convergence_in_place().gaps_history
    check_float_array(gaps, (5,))

    # The standalone records are built like the static methods' optimizers, but are
    # classes of their own that nothing else accepts.
    ogda = kestrane.Ogda(eta=0.1, dim=2)
    oomd = kestrane.OmwuOomd(eta=0.1, dim=2)
    oftrl = kestrane.OmwuOftrl(eta=0.1, dim=0)
    assert_type(ogda, kestrane.Ogda)
    assert_type(oomd, kestrane.OmwuOomd)
    assert_type(oftrl, kestrane.OmwuOftrl)
    assert (type(ogda), type(oomd), type(oftrl)) == (kestrane.Ogda, kestrane.OmwuOomd, kestrane.OmwuOftrl)


def scattered() -> None:
    optimizer = kestrane.Optimizer.omwuoomd(0.1, 2)
    out = kestrane.scattered_exploration(
        a_delta=PENNIES,
        optimizer=optimizer,
        num_exploration=6,
        num_steps=30,
        inner_radius=0.0,
        outer_radius=0.1,
        norm_str="max",
        metric_method="var_last",
        cutoff=0.5,
    )
    assert_type(out, kestrane.PyScatteredOutput)
    assert_type(out.norms, FloatArray)
    assert_type(out.metrics, FloatArray)
    check_float_array(out.norms, (6,))
    check_float_array(out.metrics, (6,))
    assert out.metrics is out.metrics
    assert bool(numpy.all((out.norms >= 0.0) & (out.norms <= 0.1)))

    # cutoff left at its default; ints are accepted where floats are expected.
    out = kestrane.scattered_exploration(PENNIES, optimizer, 3, 10, 0, 1, "Frobenius", "TOTAL_VAR")
    check_float_array(out.norms, (3,))

    try:
        kestrane.scattered_exploration(PENNIES, optimizer, 1, 1, 0.0, 0.1, "max", "median")
    except ValueError as error:
        assert str(error) == "Unknown metric method: median"
    else:
        raise AssertionError("an unknown metric name was accepted")


def concentric() -> None:
    out = kestrane.concentric_exploration(
        a_delta=PENNIES,
        optimizer=kestrane.Optimizer.omwuoftrl(0.1, 2),
        num_exploration=8,
        num_steps=20,
        inner_radius=0.0,
        outer_radius=1.0,
        num_slices=4,
        metric_method="max_last_10",
        cutoff=0.25,
    )
    assert_type(out, kestrane.PyConcentricOutput)
    assert_type(out.slice_boundaries, FloatArray)
    assert_type(out.metrics, FloatArray)
    check_float_array(out.slice_boundaries, (4, 2))
    check_float_array(out.metrics, (4, 2))
    assert out.slice_boundaries.tolist() == [[0.0, 0.25], [0.25, 0.5], [0.5, 0.75], [0.75, 1.0]]
    assert out.slice_boundaries is out.slice_boundaries

    # cutoff left at its default; 7 samples over 3 slices run 2 per slice.
    out = kestrane.concentric_exploration(PENNIES, kestrane.Optimizer.ogda(0.1, 2), 7, 10, 0.1, 0.4, 3, "var_last")
    check_float_array(out.metrics, (3, 2))


def neighborhood() -> None:
    matrices = numpy.stack([PENNIES, numpy.array([[1.0, 2.0], [3.0, 5.0]]), PENNIES.T])
    results = kestrane.neighborhood_exploration(
        matrices=matrices, optimizer=kestrane.Optimizer.ogda(0.1, 2), num_steps=15, normalize_matrix=False
    )
    assert_type(results, list[kestrane.GameResult])
    assert len(results) == 3
    for result in results:
        check_float_array(result.x_history, (15, 2))
        check_float_array(result.y_history, (15, 2))
        check_float_array(result.gaps_history, (15,))
        assert result.x_history[0].tolist() == [0.5, 0.5]

    # A NumPy boolean is accepted as well as a Python bool.
    normalized = kestrane.neighborhood_exploration(matrices, kestrane.Optimizer.ogda(0.1, 2), 4, numpy.bool_(True))
    assert_type(normalized, list[kestrane.GameResult])
    assert len(normalized) == 3


def pickling() -> None:
    # Pickling and copying keep the types; a copied state and optimizer continue exactly.
    state = kestrane.GameState(numpy.array([0.6, 0.4]), numpy.array([0.5, 0.5]), PENNIES)
    optimizer = kestrane.Optimizer.omwuoftrl(0.1, 2)
    copies = pickle.loads(pickle.dumps((state, optimizer)))
    state_copy, optimizer_copy = copy.deepcopy(state), copy.copy(optimizer)
    assert_type(state_copy, kestrane.GameState)
    maker, args, vectors = optimizer.__reduce__()
    assert_type(maker(*args), kestrane.Optimizer)
    optimizer_copy.__setstate__(vectors)
    first = kestrane.Experiment(state, optimizer, 5).run_experiment_until_convergence_in_place()
    second = kestrane.Experiment(state_copy, optimizer_copy, 5).run_experiment_until_convergence_in_place()
    assert numpy.array_equal(first.gaps_history, second.gaps_history)
    assert len(copies) == 2
    rebuilt = kestrane.GameResult._from_arrays(
        x_history=first.x_history, y_history=first.y_history, gaps_history=first.gaps_history
    )
    assert_type(rebuilt, kestrane.GameResult)


def main() -> None:
    game_state_and_experiment()
    optimizers()
    scattered()
    concentric()
    neighborhood()
    pickling()
    print("typing example ran")


if __name__ == "__main__":
    main()
