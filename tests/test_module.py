"""The module object and the surface shared by its classes: names, order, signatures,
class properties, the panic exception and the one-interpreter rule."""

from __future__ import annotations

import importlib
import inspect
import os
import sys
import weakref

import numpy as np
import pytest

import kestrane

NAMES = [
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

# Class -> text signature of its constructor (None: the class has no constructor).
CLASSES = {
    "GameResult": None,
    "GameState": "(x, y, a)",
    "Experiment": "(state, optimizer, num_steps)",
    "PyConcentricOutput": None,
    "PyScatteredOutput": None,
    "Ogda": "(eta, dim)",
    "OmwuOftrl": "(eta, dim)",
    "OmwuOomd": "(eta, dim)",
    "Optimizer": None,
}

FUNCTIONS = {
    "scattered_exploration": "(a_delta, optimizer, num_exploration, num_steps, inner_radius,"
    " outer_radius, norm_str, metric_method, cutoff=0.1)",
    "concentric_exploration": "(a_delta, optimizer, num_exploration, num_steps, inner_radius,"
    " outer_radius, num_slices, metric_method, cutoff=0.1)",
    "neighborhood_exploration": "(matrices, optimizer, num_steps, normalize_matrix)",
}


def panic_exception_type() -> type[BaseException]:
    """The (unexported) panic class, obtained from a failure it reports."""
    with pytest.raises(BaseException) as caught:
        kestrane.GameState(np.array([np.nan, 0.5]), np.array([1.0]), np.eye(2))
    return type(caught.value)


def instances() -> dict[str, object]:
    state = kestrane.GameState(np.array([0.5, 0.5]), np.array([0.5, 0.5]), np.eye(2))
    optimizer = kestrane.Optimizer.ogda(0.1, 2)
    experiment = kestrane.Experiment(state, optimizer, 2)
    return {
        "GameState": state,
        "Optimizer": optimizer,
        "Experiment": experiment,
        "GameResult": experiment.run_experiment_until_convergence_in_place(),
        "Ogda": kestrane.Ogda(0.1, 2),
        "OmwuOomd": kestrane.OmwuOomd(0.1, 2),
        "OmwuOftrl": kestrane.OmwuOftrl(0.1, 2),
    }


def test_names_are_added_in_order_and_listed_in_all() -> None:
    assert kestrane.__all__ == NAMES
    assert [name for name in vars(kestrane) if not name.startswith("_")] == NAMES


def test_docstring_is_one_sentence_about_a_compiled_module() -> None:
    doc = kestrane.__doc__
    assert doc is not None and "Python module implemented in" in doc
    assert doc.endswith(".") and "\n" not in doc


@pytest.mark.parametrize(("name", "signature"), CLASSES.items())
def test_class_surface(name: str, signature: str | None) -> None:
    cls = getattr(kestrane, name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "kestrane")
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert getattr(cls, "__text_signature__", None) == signature
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (cls,), {})
    with pytest.raises(TypeError):
        cls.new_attribute = 1


@pytest.mark.parametrize("name", [n for n, sig in CLASSES.items() if sig is None])
def test_classes_without_constructor_refuse_calls(name: str) -> None:
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(kestrane, name)()


@pytest.mark.parametrize(("name", "signature"), FUNCTIONS.items())
def test_function_surface(name: str, signature: str) -> None:
    function = getattr(kestrane, name)
    assert inspect.isbuiltin(function)
    assert function.__module__ == "kestrane"
    assert function.__text_signature__ == signature


@pytest.mark.parametrize("name", ["ogda", "omwuoomd", "omwuoftrl"])
def test_optimizer_static_methods(name: str) -> None:
    assert isinstance(inspect.getattr_static(kestrane.Optimizer, name), staticmethod)
    method = getattr(kestrane.Optimizer, name)
    assert method.__text_signature__ == "(eta, dim)"
    on_instance = getattr(kestrane.Optimizer.omwuoftrl(0.1, 1), name)(0.1, 2)
    assert type(on_instance) is kestrane.Optimizer


def test_instances_have_no_dict_no_weakref_and_fixed_attributes() -> None:
    for name, instance in instances().items():
        assert type(instance).__name__ == name
        assert not hasattr(instance, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(instance)
        with pytest.raises(AttributeError):
            instance.unlisted = 1  # type: ignore[attr-defined]


def test_standalone_optimizers_are_not_optimizers() -> None:
    for cls in (kestrane.Ogda, kestrane.OmwuOomd, kestrane.OmwuOftrl):
        assert not issubclass(cls, kestrane.Optimizer)


def test_panic_exception_class() -> None:
    panic = panic_exception_type()
    assert panic.__bases__ == (BaseException,)
    assert (panic.__name__, panic.__module__) == ("PanicException", "kestrane")
    assert panic.__name__ not in dir(kestrane)
    doc = panic.__doc__ or ""
    assert "panics" in doc and "BaseException" in doc and "SystemExit" in doc


def test_panic_escapes_except_exception_and_carries_the_message() -> None:
    with pytest.raises(BaseException) as caught:
        try:
            kestrane.GameState(np.array([0.5, np.nan]), np.array([1.0]), np.eye(1))
        except Exception:  # noqa: BLE001 - the panic must not land here
            pytest.fail("the panic exception was caught by `except Exception`")
    assert not isinstance(caught.value, Exception)
    assert caught.value.args == ("NaN encountered",)


def test_second_initialisation_in_the_same_interpreter_gives_the_same_module() -> None:
    saved = sys.modules.pop("kestrane")
    try:
        assert importlib.import_module("kestrane") is saved
    finally:
        sys.modules["kestrane"] = saved


def test_sub_interpreter_import_fails_with_import_error() -> None:
    testcapi = pytest.importorskip("_testcapi")
    read_end, write_end = os.pipe()
    code = (
        "import os\n"
        "try:\n"
        "    import kestrane\n"
        "    outcome = 'imported'\n"
        "except ImportError as error:\n"
        "    outcome = 'ImportError: ' + str(error)\n"
        f"os.write({write_end}, outcome.encode())\n"
    )
    try:
        assert testcapi.run_in_subinterp(code) == 0
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        outcome = reader.read().decode()
    assert outcome.startswith("ImportError: ")
