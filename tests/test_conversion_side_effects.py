"""Arguments whose conversion runs Python code that changes an array argument converted before them."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
import pytest

import kestrane


class ResizingIndex:
    """An integer argument whose conversion shrinks an array in place, freeing the memory
    that the array had (a large array's data lives in its own mapping, which goes away)."""

    def __init__(self, array: np.ndarray, shape: tuple[int, ...], value: int) -> None:
        self.array, self.shape, self.value = array, shape, value

    def __index__(self) -> int:
        self.array.resize(self.shape, refcheck=False)
        return self.value


def scattered(array: np.ndarray) -> Any:
    index = ResizingIndex(array, (2, 2), 3)
    return kestrane.scattered_exploration(array, kestrane.Optimizer.ogda(0.1, 1), index, 5, 0.0, 0.5, "max", "max_last").metrics


def concentric(array: np.ndarray) -> Any:
    index = ResizingIndex(array, (2, 2), 3)
    return kestrane.concentric_exploration(array, kestrane.Optimizer.ogda(0.1, 1), index, 5, 0.0, 0.5, 1, "max_last").metrics


def neighborhood(array: np.ndarray) -> Any:
    index = ResizingIndex(array, (1, 2, 2), 5)
    return [r.gaps_history for r in kestrane.neighborhood_exploration(array, kestrane.Optimizer.ogda(0.1, 2), index, False)]


@pytest.mark.parametrize(("study", "shape", "expected_length"), [
    (scattered, (300, 300), 3),
    (concentric, (300, 300), 1),
    (neighborhood, (20000, 2, 2), 1),
])
def test_an_array_resized_by_a_later_conversion_is_read_as_it_is_after_it(study: Callable[[np.ndarray], Any],
                                                                          shape: tuple[int, ...], expected_length: int) -> None:
    """The study reads the array after the last conversion: the small array that the
    conversion left, not the freed memory of the large one (which crashed)."""
    array = np.full(shape, 0.5)
    result = study(array)
    assert array.shape[-2:] == (2, 2)
    assert len(result) == expected_length
    assert np.all(np.isfinite(np.asarray(result)))
