"""What help() shows for the documented entries: the stub's docstring after the unchanged
text signature, with parameters, result and failures. Classes keep no docstring."""

from __future__ import annotations

import ast
import inspect
import pydoc
import re
from pathlib import Path

import pytest

import kestrane

STUB_PATH = Path(__file__).resolve().parent.parent / "src" / "kestrane.pyi"
STUB = ast.parse(STUB_PATH.read_text(encoding="utf-8"))

# Entry -> its text signature, which stays exactly as it was before the docstrings.
DOCUMENTED = {
    "scattered_exploration": "(a_delta, optimizer, num_exploration, num_steps, inner_radius, outer_radius, "
                             "norm_str, metric_method, cutoff=0.1)",
    "concentric_exploration": "(a_delta, optimizer, num_exploration, num_steps, inner_radius, outer_radius, "
                              "num_slices, metric_method, cutoff=0.1)",
    "neighborhood_exploration": "(matrices, optimizer, num_steps, normalize_matrix)",
    "Optimizer.ogda": "(eta, dim)",
    "Optimizer.omwuoomd": "(eta, dim)",
    "Optimizer.omwuoftrl": "(eta, dim)",
    "Experiment.run_experiment_until_convergence_in_place": "($self)",
}


def entry(name: str) -> object:
    value: object = kestrane
    for part in name.split("."):
        value = getattr(value, part)
    return value


def stub_docstring(name: str) -> str:
    scope: list[ast.stmt] = STUB.body
    *classes, function = name.split(".")
    for class_name in classes:
        scope = next(n for n in scope if isinstance(n, ast.ClassDef) and n.name == class_name).body
    node = next(n for n in scope if isinstance(n, ast.FunctionDef) and n.name == function)
    text = ast.get_docstring(node, clean=True)
    assert text
    return text


@pytest.mark.parametrize(("name", "signature"), DOCUMENTED.items())
def test_documented_entry_shows_the_stub_text_after_its_unchanged_signature(name: str, signature: str) -> None:
    value = entry(name)
    assert value.__text_signature__ == signature  # type: ignore[attr-defined]
    assert value.__doc__ == stub_docstring(name)
    shown = pydoc.render_doc(value, renderer=pydoc.plaintext)
    # pydoc may spread a long signature over several lines.
    short_name = name.rsplit(".", 1)[-1]
    visible_signature = signature.replace("$self", "self, /")
    assert re.sub(r"\s", "", f"{short_name}{visible_signature}") in re.sub(r"\s", "", shown)
    for section in ("Returns:", "Raises:"):
        assert section in shown
    if signature != "($self)":
        assert "Args:" in shown
        for parameter in inspect.signature(value).parameters:  # type: ignore[arg-type]
            assert f"\n        {parameter}: " in shown or f"\n            {parameter}: " in shown, parameter


def test_classes_keep_no_docstring() -> None:
    for name in kestrane.__all__:
        value = getattr(kestrane, name)
        if isinstance(value, type):
            assert value.__doc__ is None, name
