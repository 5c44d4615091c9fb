"""Optimistic learning dynamics in two-player zero-sum matrix games, as a Python module implemented in a compiled language.

A game is a payoff matrix ``a`` (r rows, c columns). The row player holds a mixed
strategy ``x`` (r entries) and minimises x^T a y; the column player holds ``y``
(c entries) and maximises it. The distance from equilibrium is the duality gap,
max_j (a^T x)_j - min_i (a y)_i.

Failures reach Python in three ways:

* ``TypeError`` / ``OverflowError`` when an argument cannot be converted, before any
  work. A wrong type gives a message starting with ``argument '<name>': ``; a negative
  or too large integer gives Python's own ``OverflowError``. Arrays are never
  converted: they must be NumPy arrays of dtype float64 with the documented number of
  dimensions (any strides).
* ``ValueError`` for an unknown metric or norm name, before any run.
* ``kestrane.PanicException`` for every internal failure (a failed check, a shape
  mismatch, an invalid magnitude range, ...). It is not exported by the module and
  derives directly from ``BaseException``, so ``except Exception`` does not catch it;
  its single argument is the failure message. What the failed call had already
  changed in a ``GameState`` or ``Optimizer`` stays changed.

Classes cannot be subclassed, and their instances accept no new attributes.
"""

from collections.abc import Callable
from typing import final

import numpy
from numpy.typing import NDArray

__all__ = [
    "GameResult",
    "GameState",
    "neighborhood_exploration",
    "concentric_exploration",
    "scattered_exploration",
    "Experiment",
    "PyConcentricOutput",
    "PyScatteredOutput",
    "Ogda",
    "OmwuOftrl",
    "OmwuOomd",
    "Optimizer",
]

@final
class GameResult:
    """The histories of one convergence run with a step budget of N steps.

    All three histories have exactly N rows, whether or not the run converged early.
    Row k describes the strategies at the start of step k and their duality gap. When
    the run converged at step k (gap strictly below 1e-8), every later row repeats
    row k. Instances are made only by ``Experiment.run_experiment_until_convergence_in_place``
    and ``neighborhood_exploration``, and never change; calling the class raises
    ``TypeError`` "No constructor defined for GameResult".
    """

    @property
    def x_history(self) -> NDArray[numpy.float64]:
        """Row player's strategies, shape (N, r): row k is ``x`` at the start of step k.

        Every read returns a new copy; writing into it does not change the result.
        """

    @property
    def y_history(self) -> NDArray[numpy.float64]:
        """Column player's strategies, shape (N, c): row k is ``y`` at the start of step k.

        Every read returns a new copy; writing into it does not change the result.
        """

    @property
    def gaps_history(self) -> NDArray[numpy.float64]:
        """Duality gaps, shape (N,): element k is the gap of row k of both strategy histories.

        The first element below 1e-8 marks the step of convergence. Every read returns a
        new copy.
        """

    def __reduce__(
        self,
    ) -> tuple[
        Callable[[NDArray[numpy.float64], NDArray[numpy.float64], NDArray[numpy.float64]], GameResult],
        tuple[NDArray[numpy.float64], NDArray[numpy.float64], NDArray[numpy.float64]],
    ]:
        """Pickle and copy support: ``(GameResult._from_arrays, (x_history, y_history, gaps_history))``.

        ``pickle`` (protocols 2 to 5), ``copy.copy`` and ``copy.deepcopy`` give an equal,
        independent result: same histories, bit for bit, with their dtype and shapes.
        """

    @staticmethod
    def _from_arrays(
        x_history: NDArray[numpy.float64],
        y_history: NDArray[numpy.float64],
        gaps_history: NDArray[numpy.float64],
    ) -> GameResult:
        """Rebuild a result from copies of its histories; used when unpickling.

        Raises:
            TypeError: an argument is not a float64 array of the right number of dimensions.
            ValueError: the three do not have the same number of rows.
        """

@final
class GameState:
    """One zero-sum matrix game with the current mixed strategy of each player.

    The state is changed in place by every ``Experiment`` built on it; its strategies
    are visible only through the histories of a run.
    """

    def __new__(
        cls, x: NDArray[numpy.float64], y: NDArray[numpy.float64], a: NDArray[numpy.float64]
    ) -> GameState:
        """Build a game state from copies of the given arrays.

        Args:
            x: the row player's strategy, a one-dimensional float64 array (r entries).
            y: the column player's strategy, a one-dimensional float64 array (c entries).
            a: the payoff matrix, a two-dimensional float64 array of shape (r, c).

        ``x`` and ``y`` are projected onto the probability simplex (Euclidean
        projection), so any real vector is accepted and ``(3, 0)`` becomes ``(1, 0)``.
        The lengths are not checked against ``a``: a mismatch fails at the first
        optimizer step. Later changes to the given arrays do not affect the state.

        Raises:
            TypeError: an argument is not a NumPy float64 array with the right number of
                dimensions (message ``argument 'x': ...``, naming the argument).
            kestrane.PanicException: the projection refuses ``x`` or ``y``: "Issue
                computing theta" (empty vector, infinity), "NaN encountered" (a NaN
                among two or more entries).
        """

    @property
    def a(self) -> NDArray[numpy.float64]:
        """The payoff matrix, shape (r, c); every read returns a new copy."""

    def __reduce__(
        self,
    ) -> tuple[
        type[GameState],
        tuple[NDArray[numpy.float64], NDArray[numpy.float64], NDArray[numpy.float64]],
        tuple[NDArray[numpy.float64], NDArray[numpy.float64]],
    ]:
        """Pickle and copy support: ``(GameState, ([1.0], [1.0], a), (x, y))``.

        The constructor copies ``a``; the strategies are then restored exactly by
        ``__setstate__`` (the constructor would project them). A run continued from a
        copy gives the same histories, bit for bit, as one continued from the original.
        """

    def __setstate__(
        self, state: tuple[NDArray[numpy.float64], NDArray[numpy.float64]], /
    ) -> None:
        """Store the strategies ``(x, y)`` exactly as given, without projecting them.

        Raises:
            TypeError: ``state`` is not a tuple of two one-dimensional float64 arrays.
            ValueError: a strategy is empty, does not have one entry per row (``x``) or
                column (``y``) of ``a``, holds an entry that is not finite, or does not lie
                on the simplex (an entry below 0, or a sum off 1 by 1e-06 or more).
            RuntimeError: "Already mutably borrowed" while a run is changing the state.
        """

@final
class Experiment:
    """A game state, an optimizer and a step budget, run together in place.

    The experiment holds references to the given ``GameState`` and ``Optimizer``
    objects, not copies: every run advances both, and experiments sharing an object
    share its progress.
    """

    def __new__(cls, state: GameState, optimizer: Optimizer, num_steps: int) -> Experiment:
        """Tie a game state, an optimizer and a step budget together; nothing is computed.

        Args:
            state: the ``GameState`` that runs change.
            optimizer: an ``Optimizer`` (from ``Optimizer.ogda``, ``.omwuoomd`` or
                ``.omwuoftrl``); ``Ogda``, ``OmwuOomd`` and ``OmwuOftrl`` instances are
                refused.
            num_steps: the step budget N of every run, from 0 to 2**64 - 1.

        Raises:
            TypeError: e.g. "argument 'optimizer': 'Ogda' object cannot be converted to
                'Optimizer'", or a non-integer ``num_steps``.
            OverflowError: ``num_steps`` is negative or at least 2**64.
        """

    def run_experiment_until_convergence_in_place(self) -> GameResult:
        """Step the optimizer on the state until the duality gap is below 1e-8 or N steps are spent.

        Each step records the strategies it starts from and their gap. The run starts
        from whatever the state and optimizer hold (nothing is reset), and leaves them
        after the last applied step, so calling again continues the dynamics. The
        histories, N x (r + c + 1) floats of 8 bytes, are allocated before the first
        step, even when the run converges early.

        Returns:
            a new ``GameResult`` with N rows.

        Raises:
            kestrane.PanicException: a step fails: the strategy lengths do not fit the
                matrix ("... not compatible for matrix multiplication"), the optimizer's
                ``dim`` does not fit the game ("operands of lengths 2 and 3 are not
                compatible for an element-wise operation: the optimizer's x_hat has 2
                entries but the row player's gradient has 3; ..."), a new strategy leaves
                the simplex ("x doesn't lie on the simplex: ..."); or the state or
                optimizer is already borrowed ("Already borrowed..."). Steps applied
                before the failure stay applied.
            MemoryError: the histories of N rows cannot be allocated; nothing has run.
            KeyboardInterrupt: Ctrl-C during the run; the steps applied so far stay.
        """

@final
class Optimizer:
    """An optimistic learning dynamic: its kind, step size ``eta`` and two internal vectors.

    Instances come only from the static methods ``ogda``, ``omwuoomd`` and
    ``omwuoftrl``; calling the class raises ``TypeError`` "No constructor defined for
    Optimizer". This is the type that ``Experiment`` and the exploration functions
    accept. The internal vectors start with length ``dim``: ``dim`` 1 fits a game of any
    size (the vectors take the players' sizes at the first step); any other ``dim``
    needs a game whose players both have ``dim`` actions.
    """

    @staticmethod
    def ogda(eta: float, dim: int) -> Optimizer:
        """Optimistic gradient descent-ascent with Euclidean projections onto the simplex.

        Args:
            eta: step size; any float (an ``int`` is converted), not range-checked.
            dim: initial length of both internal vectors (uniform); the number of
                actions of each player, or 1 to adapt to any game at the first step.

        Returns:
            a new ``Optimizer``, whose vectors advance with every run it takes part in.

        Raises:
            TypeError: ``eta`` or ``dim`` of the wrong type (message names the argument).
            OverflowError: ``dim`` negative or at least 2**64.
            MemoryError: ``dim`` too large to allocate.
            kestrane.PanicException: ``dim`` 0 ("Issue computing theta").
        """

    @staticmethod
    def omwuoomd(eta: float, dim: int) -> Optimizer:
        """Optimistic multiplicative weights in online-mirror-descent form.

        Args:
            eta: step size; any float (an ``int`` is converted), not range-checked.
            dim: initial length of both internal vectors (uniform); the number of
                actions of each player, or 1 to adapt to any game at the first step.

        Returns:
            a new ``Optimizer``, whose vectors advance with every run it takes part in.

        Raises:
            TypeError: ``eta`` or ``dim`` of the wrong type (message names the argument).
            OverflowError: ``dim`` negative or at least 2**64.
            MemoryError: ``dim`` too large to allocate.
            kestrane.PanicException: ``dim`` 0 ("Issue computing theta").
        """

    @staticmethod
    def omwuoftrl(eta: float, dim: int) -> Optimizer:
        """Optimistic multiplicative weights in follow-the-regularised-leader form.

        Args:
            eta: step size; any float (an ``int`` is converted), not range-checked.
            dim: initial length of both gradient sums (zeros); the number of actions
                of each player, or 1 to adapt to any game at the first step; 0 is allowed.

        Returns:
            a new ``Optimizer``, whose sums advance with every run it takes part in.

        Raises:
            TypeError: ``eta`` or ``dim`` of the wrong type (message names the argument).
            OverflowError: ``dim`` negative or at least 2**64.
            MemoryError: ``dim`` too large to allocate.
        """

    def __reduce__(
        self,
    ) -> tuple[
        Callable[[float, int], Optimizer],
        tuple[float, int],
        tuple[NDArray[numpy.float64], NDArray[numpy.float64]],
    ]:
        """Pickle and copy support: ``(Optimizer.<kind>, (eta, dim), (x-side, y-side))``.

        The static method of the optimizer's kind rebuilds kind and ``eta`` (NaN,
        infinities and -0.0 included); ``__setstate__`` then restores both internal
        vectors as they stand, with the lengths that earlier steps gave them.
        """

    def __setstate__(
        self, state: tuple[NDArray[numpy.float64], NDArray[numpy.float64]], /
    ) -> None:
        """Replace both internal vectors (``x_hat``, ``y_hat`` or the two gradient sums) by copies.

        Raises:
            TypeError: ``state`` is not a tuple of two one-dimensional float64 arrays.
            ValueError: for ``ogda`` or ``omwuoomd``, a vector that is empty, holds an
                entry that is not finite, or does not lie on the simplex (an entry below
                0, or a sum off 1 by 1e-06 or more). The gradient sums of ``omwuoftrl``
                may be empty and hold any values.
            RuntimeError: "Already mutably borrowed" while a run is changing the optimizer.
        """

@final
class Ogda:
    """A standalone optimistic gradient descent-ascent record; exposes nothing.

    Built like ``Optimizer.ogda`` but not an ``Optimizer``: ``Experiment`` and the
    exploration functions refuse it. Use ``Optimizer.ogda`` for a usable optimizer.
    """

    def __new__(cls, eta: float, dim: int) -> Ogda:
        """Build the record as ``Optimizer.ogda(eta, dim)`` does, with the same failures."""

@final
class OmwuOftrl:
    """A standalone follow-the-regularised-leader multiplicative-weights record; exposes nothing.

    Built like ``Optimizer.omwuoftrl`` but not an ``Optimizer``: ``Experiment`` and the
    exploration functions refuse it. Use ``Optimizer.omwuoftrl`` for a usable optimizer.
    """

    def __new__(cls, eta: float, dim: int) -> OmwuOftrl:
        """Build the record as ``Optimizer.omwuoftrl(eta, dim)`` does, with the same failures."""

@final
class OmwuOomd:
    """A standalone online-mirror-descent multiplicative-weights record; exposes nothing.

    Built like ``Optimizer.omwuoomd`` but not an ``Optimizer``: ``Experiment`` and the
    exploration functions refuse it. Use ``Optimizer.omwuoomd`` for a usable optimizer.
    """

    def __new__(cls, eta: float, dim: int) -> OmwuOomd:
        """Build the record as ``Optimizer.omwuoomd(eta, dim)`` does, with the same failures."""

@final
class PyScatteredOutput:
    """Result of ``scattered_exploration``: one norm and one metric per sample.

    Element i of ``norms`` and of ``metrics`` belong to the same sample. Each attribute
    returns the same array object on every read, not a copy. Calling the class raises
    ``TypeError`` "No constructor defined for PyScatteredOutput".
    """

    @property
    def norms(self) -> NDArray[numpy.float64]:
        """Shape (num_exploration,): the norm of each sample's perturbation, before the base matrix is added."""

    @property
    def metrics(self) -> NDArray[numpy.float64]:
        """Shape (num_exploration,): the metric of each sample's run."""

    def __reduce__(
        self,
    ) -> tuple[
        Callable[[NDArray[numpy.float64], NDArray[numpy.float64]], PyScatteredOutput],
        tuple[NDArray[numpy.float64], NDArray[numpy.float64]],
    ]:
        """Pickle and copy support: ``(PyScatteredOutput._from_arrays, (norms, metrics))``."""

    @staticmethod
    def _from_arrays(
        norms: NDArray[numpy.float64], metrics: NDArray[numpy.float64]
    ) -> PyScatteredOutput:
        """Rebuild a result from copies of its arrays; used when unpickling.

        Raises:
            TypeError: an argument is not a one-dimensional float64 array.
            ValueError: the two lengths differ.
        """

@final
class PyConcentricOutput:
    """Result of ``concentric_exploration``: the bounds of every slice and the metrics of its runs.

    Each attribute returns the same array object on every read, not a copy. Calling the
    class raises ``TypeError`` "No constructor defined for PyConcentricOutput".
    """

    @property
    def slice_boundaries(self) -> NDArray[numpy.float64]:
        """Shape (num_slices, 2): row w is (low, high) of slice w, from the inside out."""

    @property
    def metrics(self) -> NDArray[numpy.float64]:
        """Shape (num_slices, num_exploration // num_slices): row w holds the metrics of the runs of slice w."""

    def __reduce__(
        self,
    ) -> tuple[
        Callable[[NDArray[numpy.float64], NDArray[numpy.float64]], PyConcentricOutput],
        tuple[NDArray[numpy.float64], NDArray[numpy.float64]],
    ]:
        """Pickle and copy support: ``(PyConcentricOutput._from_arrays, (slice_boundaries, metrics))``."""

    @staticmethod
    def _from_arrays(
        slice_boundaries: NDArray[numpy.float64], metrics: NDArray[numpy.float64]
    ) -> PyConcentricOutput:
        """Rebuild a result from copies of its arrays; used when unpickling.

        Raises:
            TypeError: an argument is not a two-dimensional float64 array.
            ValueError: ``slice_boundaries`` has not 2 columns, or ``metrics`` has not one
                row per slice.
        """

def neighborhood_exploration(
    matrices: NDArray[numpy.float64],
    optimizer: Optimizer,
    num_steps: int,
    normalize_matrix: bool | numpy.bool_,
) -> list[GameResult]:
    """Run the optimizer on every 2 x 2 game of a stack, in parallel, and return every run.

    Every run starts from x = y = (0.5, 0.5) and from a copy of the optimizer as it
    stands (not reset); the caller's array and optimizer are not changed. Nothing is
    random, so equal calls give equal results.

    Args:
        matrices: a three-dimensional float64 array of shape (m, 2, 2); matrix i is
            ``matrices[i]``.
        optimizer: an ``Optimizer``.
        num_steps: the step budget of every run, from 0 to 2**64 - 1.
        normalize_matrix: a ``bool`` or NumPy boolean (an ``int`` is refused); when true,
            each matrix is rescaled to (v - min) / (max - min) before its run (a constant
            matrix becomes all NaN).

    Returns:
        a list of m ``GameResult`` objects, element i for matrix i.

    Raises:
        TypeError: an argument of the wrong type (message names the argument).
        OverflowError: ``num_steps`` negative or at least 2**64.
        kestrane.PanicException: any run fails, e.g. a matrix that is not 2 x 2 with
            ``num_steps`` >= 1; no list is returned.
    """

def concentric_exploration(
    a_delta: NDArray[numpy.float64],
    optimizer: Optimizer,
    num_exploration: int,
    num_steps: int,
    inner_radius: float,
    outer_radius: float,
    num_slices: int,
    metric_method: str,
    cutoff: float = 0.1,
) -> PyConcentricOutput:
    """Study the optimizer on random perturbations of a base matrix, ring by ring.

    The magnitude interval [inner_radius, outer_radius) is cut into ``num_slices``
    slices of equal width. For each slice, from the inside out, ``num_exploration //
    num_slices`` samples are run (the remainder is not run): every entry of a
    perturbation has a magnitude drawn uniformly from the slice and a random sign, the
    perturbation is added to ``a_delta``, and the optimizer runs from uniform strategies
    (reset before each sample) for at most ``num_steps`` steps. Every run is reduced to
    one metric value. There is no seed. The caller's array and optimizer are not changed.

    Args:
        a_delta: the base matrix, a two-dimensional float64 array (r x c).
        optimizer: an ``Optimizer``; the study works on its own copy.
        num_exploration: total sample budget, divided equally over the slices.
        num_steps: the step budget of each run.
        inner_radius: inner bound of the magnitude interval.
        outer_radius: outer bound of the magnitude interval.
        num_slices: number of slices; 0 fails.
        metric_method: "max_last", "max_last_10" (largest gap of the last ``cutoff``
            fraction of the run), "var_last", "var_last_10" (population variance of that
            tail) or "total_var" (total variation of the whole gap history); any letter case.
        cutoff: the tail fraction for the max and var metrics; 0 looks at nothing
            (max -inf, var 0.0), 1 or more or NaN at the whole history.

    Returns:
        a ``PyConcentricOutput``: ``slice_boundaries`` of shape (num_slices, 2) and
        ``metrics`` of shape (num_slices, num_exploration // num_slices).

    Raises:
        TypeError: an argument of the wrong type (message names the argument).
        OverflowError: an integer argument negative or at least 2**64.
        ValueError: "Unknown metric method: <name as given>".
        kestrane.PanicException: ``num_slices`` 0 ("attempt to divide by zero"); a slice
            with low >= high, a NaN or an infinite width (message ends with
            "EmptyRange"); a base matrix without rows or columns ("unable to build x" /
            "unable to build y"); a negative ``cutoff`` once num_steps x -cutoff
            reaches 1 ("the tail of the gap history would start at entry <s>, beyond
            the end of a history of <num_steps> entries"); a failed run.
    """

def scattered_exploration(
    a_delta: NDArray[numpy.float64],
    optimizer: Optimizer,
    num_exploration: int,
    num_steps: int,
    inner_radius: float,
    outer_radius: float,
    norm_str: str,
    metric_method: str,
    cutoff: float = 0.1,
) -> PyScatteredOutput:
    """Study the optimizer on random perturbations of a base matrix, sample by sample.

    Each of ``num_exploration`` samples draws a perturbation whose every entry has a
    magnitude uniform on [inner_radius, outer_radius) and a random sign, measures its
    norm, adds it to ``a_delta``, and runs the optimizer from uniform strategies (reset
    before each sample) for at most ``num_steps`` steps; the run is reduced to one
    metric value. Samples run in parallel; there is no seed. The caller's array and
    optimizer are not changed.

    Args:
        a_delta: the base matrix, a two-dimensional float64 array (r x c).
        optimizer: an ``Optimizer``; the study works on its own copy.
        num_exploration: number of samples.
        num_steps: the step budget of each run.
        inner_radius: lower bound (included) of the entry magnitudes.
        outer_radius: upper bound (excluded) of the entry magnitudes.
        norm_str: "max" (largest absolute entry), "infinity" (largest absolute row
            sum) or "frobenius"; any letter case.
        metric_method: "max_last", "max_last_10" (largest gap of the last ``cutoff``
            fraction of the run), "var_last", "var_last_10" (population variance of that
            tail) or "total_var" (total variation of the whole gap history); any letter case.
        cutoff: the tail fraction for the max and var metrics; 0 looks at nothing
            (max -inf, var 0.0), 1 or more or NaN at the whole history.

    Returns:
        a ``PyScatteredOutput``: ``norms`` and ``metrics``, one entry per sample.

    Raises:
        TypeError: an argument of the wrong type (message names the argument).
        OverflowError: an integer argument negative or at least 2**64.
        ValueError: "Unknown metric method: <name as given>" (tested first), or
            "Unknown norm type. Use 'max', 'infinity', or 'frobenius'".
        kestrane.PanicException: inner_radius < outer_radius does not hold (message ends
            with "EmptyRange"); an infinite difference ("NonFinite"); a base matrix
            without rows or columns ("unable to build x" / "unable to build y"); a
            negative ``cutoff`` once num_steps x -cutoff reaches 1 ("the tail of the gap
            history would start at entry <s>, beyond the end of a history of
            <num_steps> entries"); a failed run.
    """
