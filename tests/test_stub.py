"""The type stub kestrane.pyi against the installed module.

mypy --strict must accept tests/typing_example.py and refuse typical misuse; the stub
must name exactly the module's public names and members, with the runtime's member
kinds, and every signature in it must match the runtime text signature (names, order,
kinds, defaults). The stub is read from the installed module's directory, so these
tests check what a user gets; the source copy is the fallback.
"""

from __future__ import annotations

import ast
import inspect
import os
import re
import runpy
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import kestrane

TESTS = Path(__file__).resolve().parent
REPO = TESTS.parent
EXAMPLE = TESTS / "typing_example.py"


def locate_stub() -> Path:
    installed = Path(kestrane.__file__).resolve().parent
    for candidate in (installed / "kestrane.pyi", installed / "kestrane-stubs" / "__init__.pyi"):
        if candidate.is_file():
            return candidate
    return REPO / "src" / "kestrane.pyi"


STUB_PATH = locate_stub()
STUB = ast.parse(STUB_PATH.read_text(encoding="utf-8"), filename=str(STUB_PATH))
STUB_CLASSES = {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)}
STUB_FUNCTIONS = {node.name: node for node in STUB.body if isinstance(node, ast.FunctionDef)}
CLASS_NAMES = [name for name in kestrane.__all__ if isinstance(getattr(kestrane, name), type)]
FUNCTION_NAMES = [name for name in kestrane.__all__ if name not in CLASS_NAMES]

# ---------------------------------------------------------------------------
# mypy --strict on the example and on misuse


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("mypy_cache")


def run_mypy(cache: Path, cwd: Path, *args: str) -> subprocess.CompletedProcess[str]:
    """mypy --strict as a user runs it: the installed module, no MYPYPATH, no project config."""
    env = {key: value for key, value in os.environ.items() if key != "MYPYPATH"}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache), *args],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=900, check=False,
    )


def explain(done: subprocess.CompletedProcess[str]) -> str:
    text = done.stdout + done.stderr
    if re.search(r'module named "kestrane"|"kestrane": module is installed', text):
        text += (
            "\nmypy did not find a stub for the installed kestrane. mypy reads stubs in "
            "site-packages only from packages: a single-module distribution has to install "
            "its stub as the stub-only package kestrane-stubs/__init__.pyi as well."
        )
    return text


def test_typing_example_passes_mypy_strict(mypy_cache: Path, tmp_path: Path) -> None:
    done = run_mypy(mypy_cache, tmp_path, str(EXAMPLE))
    assert done.returncode == 0, explain(done)


def test_stubtest_finds_no_inconsistency(tmp_path: Path) -> None:
    # mypy's own stub checker, on the located stub whether or not mypy would find it
    # by itself: presence, signatures, finality and member kinds against the runtime.
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs" / "kestrane.pyi").write_bytes(STUB_PATH.read_bytes())
    env = {**os.environ, "MYPYPATH": str(tmp_path / "stubs")}
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kestrane"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=900, check=False,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_typing_example_runs() -> None:
    # The example checks shapes and dtypes with its own assertions.
    runpy.run_path(str(EXAMPLE), run_name="__main__")


# Every line marked "# E: code" must get exactly that mypy error; no other line may get one.
MISUSE = """\
import numpy
import kestrane

a = numpy.array([[0.0, 1.0], [1.0, 0.0]])
v = numpy.array([0.5, 0.5])
stack = numpy.stack([a])
state = kestrane.GameState(v, v, a)
opt = kestrane.Optimizer.ogda(0.1, 2)

kestrane.GameState([0.5, 0.5], v, a)  # E: arg-type
kestrane.GameState(v, v, a, v)  # E: call-arg
kestrane.GameState(x=v, y=v, matrix=a)  # E: call-arg
kestrane.Experiment(state, kestrane.Ogda(0.1, 2), 10)  # E: arg-type
kestrane.Experiment(a, opt, 10)  # E: arg-type
kestrane.Experiment(state, opt, 1.5)  # E: arg-type
kestrane.Optimizer.ogda(0.1, "2")  # E: arg-type
kestrane.Optimizer.omwuoomd("0.1", 2)  # E: arg-type
kestrane.OmwuOftrl(eta=0.1)  # E: call-arg
kestrane.Optimizer(0.1, 2)  # E: call-arg
kestrane.GameResult(v, v, v)  # E: call-arg
kestrane.PyScatteredOutput(v, v)  # E: call-arg
kestrane.PyConcentricOutput(v, v)  # E: call-arg
kestrane.neighborhood_exploration(stack, opt, 5, normalize_matrix=1)  # E: arg-type
kestrane.neighborhood_exploration(stack, opt, 5)  # E: call-arg
kestrane.scattered_exploration(a, opt, 1, 1, 0.0, 0.1, "max", metric="max_last")  # E: call-arg
kestrane.scattered_exploration(a, kestrane.OmwuOomd(0.1, 2), 1, 1, 0.0, 0.1, "max", "max_last")  # E: arg-type
kestrane.concentric_exploration(a, opt, 1, 1, 0.0, 0.1, "max", "max_last")  # E: arg-type
kestrane.concentric_exploration([[0.0, 1.0]], opt, 1, 1, 0.0, 0.1, 2, "max_last")  # E: arg-type
state.a = a  # E: misc
state.x = v  # E: attr-defined
kestrane.Experiment(state, opt, 3).num_steps  # E: attr-defined
kestrane.Ogda(0.1, 2).eta  # E: attr-defined
kestrane.PanicException  # E: attr-defined
results: kestrane.GameResult = kestrane.neighborhood_exploration(stack, opt, 5, False)  # E: assignment
out: kestrane.PyConcentricOutput = kestrane.scattered_exploration(a, opt, 1, 1, 0.0, 0.1, "max", "max_last")  # E: assignment
gaps: list[float] = kestrane.Experiment(state, opt, 3).run_experiment_until_convergence_in_place().gaps_history  # E: assignment
class Sub(kestrane.GameState): ...  # E: misc
"""


def test_mypy_rejects_misuse(mypy_cache: Path, tmp_path: Path) -> None:
    source = tmp_path / "misuse.py"
    source.write_text(MISUSE, encoding="utf-8")
    expected = {
        number: {match.group(1)}
        for number, line in enumerate(MISUSE.splitlines(), start=1)
        if (match := re.search(r"# E: ([\w-]+)$", line))
    }
    done = run_mypy(mypy_cache, tmp_path, source.name)
    found: dict[int, set[str]] = {}
    for match in re.finditer(r"^misuse\.py:(\d+): error: .*\[([\w-]+)\]$", done.stdout, re.MULTILINE):
        found.setdefault(int(match.group(1)), set()).add(match.group(2))
    assert found == expected, explain(done)


# ---------------------------------------------------------------------------
# Names


def stub_all() -> list[str]:
    for node in STUB.body:
        if isinstance(node, ast.Assign) and any(
            isinstance(target, ast.Name) and target.id == "__all__" for target in node.targets
        ):
            value = ast.literal_eval(node.value)
            assert isinstance(value, list)
            return value
    raise AssertionError(f"{STUB_PATH} has no __all__")


def stub_public_names() -> set[str]:
    """Names that the stub defines or re-exports at module level."""
    names: set[str] = set()
    for node in STUB.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, (ast.AnnAssign, ast.TypeAlias)) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # In a stub only "import x as x" and "from m import x as x" re-export.
            names.update(alias.asname for alias in node.names if alias.asname == alias.name)
    return {name for name in names if not name.startswith("_")}


def test_stub_all_matches_module() -> None:
    assert stub_all() == kestrane.__all__
    assert len(kestrane.__all__) == 12


def test_stub_names_exactly_the_public_names() -> None:
    assert stub_public_names() == set(kestrane.__all__)
    assert set(STUB_CLASSES) == set(CLASS_NAMES)
    assert set(STUB_FUNCTIONS) == set(FUNCTION_NAMES)


def stub_member_kind(node: ast.stmt) -> str | None:
    if isinstance(node, ast.FunctionDef):
        decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
        if "property" in decorators:
            return "property"
        return "static" if "staticmethod" in decorators else "method"
    if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
        return "attribute"
    return None


def stub_members(class_name: str) -> dict[str, str]:
    members = {}
    for node in STUB_CLASSES[class_name].body:
        kind = stub_member_kind(node)
        if kind is not None:
            name = node.name if isinstance(node, ast.FunctionDef) else ast.unparse(node.target)
            members[name] = kind
    return members


def runtime_member_kind(value: object) -> str:
    if isinstance(value, staticmethod):
        return "static"
    if inspect.isgetsetdescriptor(value) or inspect.ismemberdescriptor(value) or isinstance(value, property):
        return "property"
    if inspect.ismethoddescriptor(value) or inspect.isfunction(value):
        return "method"
    return type(value).__name__


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_stub_class_members_match_runtime(class_name: str) -> None:
    runtime_class = getattr(kestrane, class_name)
    runtime = {
        name: runtime_member_kind(value)
        for name, value in vars(runtime_class).items()
        if not name.startswith("_")
    }
    stub = {name: kind for name, kind in stub_members(class_name).items() if not name.startswith("_")}
    assert stub == runtime
    # The classes cannot be subclassed, so the stub marks each of them final.
    assert "final" in {ast.unparse(d) for d in STUB_CLASSES[class_name].decorator_list}


def test_stub_documents_every_definition() -> None:
    assert ast.get_docstring(STUB)
    undocumented = [
        node.name
        for node in ast.walk(STUB)
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not ast.get_docstring(node)
    ]
    assert undocumented == []


# ---------------------------------------------------------------------------
# Signatures


def stub_signature(node: ast.FunctionDef, *, drop_first: bool) -> inspect.Signature:
    """The parameters of a stub definition, without annotations, as inspect sees them."""
    P = inspect.Parameter
    args = node.args
    positional = [*args.posonlyargs, *args.args]
    defaults: list[Any] = [P.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(default) for default in args.defaults]
    params = [
        P(arg.arg, P.POSITIONAL_ONLY if index < len(args.posonlyargs) else P.POSITIONAL_OR_KEYWORD, default=default)
        for index, (arg, default) in enumerate(zip(positional, defaults))
    ]
    if args.vararg is not None:
        params.append(P(args.vararg.arg, P.VAR_POSITIONAL))
    params += [
        P(arg.arg, P.KEYWORD_ONLY, default=P.empty if default is None else ast.literal_eval(default))
        for arg, default in zip(args.kwonlyargs, args.kw_defaults)
    ]
    if args.kwarg is not None:
        params.append(P(args.kwarg.arg, P.VAR_KEYWORD))
    if drop_first:
        assert params and params[0].kind == P.POSITIONAL_OR_KEYWORD, ast.unparse(node)
        params = params[1:]
    return inspect.Signature(params)


def runtime_method_signature(method: Any) -> inspect.Signature:
    """The runtime signature of a method without its "$self", which inspect shows as "self, /"."""
    signature = inspect.signature(method)
    first, *rest = signature.parameters.values()
    assert (first.name, first.kind) == ("self", inspect.Parameter.POSITIONAL_ONLY)
    return signature.replace(parameters=rest)


def stub_constructor(class_name: str) -> ast.FunctionDef | None:
    for node in STUB_CLASSES[class_name].body:
        if isinstance(node, ast.FunctionDef) and node.name in ("__new__", "__init__"):
            return node
    return None


def signature_cases() -> list[Any]:
    """(runtime signature, stub definition, whether it takes self or cls) for every
    constructor, method and function; the stub side is read inside the test."""
    cases = []
    for class_name in CLASS_NAMES:
        runtime_class = getattr(kestrane, class_name)
        if runtime_class.__text_signature__ is not None:
            cases.append(pytest.param(
                inspect.signature(runtime_class), stub_constructor(class_name), True, id=class_name
            ))
        stub_nodes = {node.name: node for node in STUB_CLASSES[class_name].body if isinstance(node, ast.FunctionDef)}
        for name, value in vars(runtime_class).items():
            kind = runtime_member_kind(value)
            if name.startswith("_") or kind not in ("static", "method"):
                continue
            if kind == "static":
                runtime = inspect.signature(getattr(runtime_class, name))
            else:
                runtime = runtime_method_signature(value)
            cases.append(pytest.param(runtime, stub_nodes.get(name), kind == "method", id=f"{class_name}.{name}"))
    for function_name in FUNCTION_NAMES:
        runtime = inspect.signature(getattr(kestrane, function_name))
        cases.append(pytest.param(runtime, STUB_FUNCTIONS.get(function_name), False, id=function_name))
    return cases


@pytest.mark.parametrize(("runtime", "stub_node", "bound"), signature_cases())
def test_stub_signature_matches_runtime(
    runtime: inspect.Signature, stub_node: ast.FunctionDef | None, bound: bool
) -> None:
    assert stub_node is not None, "missing from the stub"
    stub = stub_signature(stub_node, drop_first=bound)
    assert str(stub) == str(runtime)
    assert stub == runtime


def test_signature_cases_cover_the_surface() -> None:
    # Five constructors, three static methods, one method and three functions.
    ids = sorted(case.id for case in signature_cases())
    assert ids == sorted([
        "GameState", "Experiment", "Ogda", "OmwuOomd", "OmwuOftrl",
        "Optimizer.ogda", "Optimizer.omwuoomd", "Optimizer.omwuoftrl",
        "Experiment.run_experiment_until_convergence_in_place",
        "scattered_exploration", "concentric_exploration", "neighborhood_exploration",
    ])


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_stub_declares_a_constructor_only_where_the_runtime_has_one(class_name: str) -> None:
    runtime_class = getattr(kestrane, class_name)
    constructible = runtime_class.__text_signature__ is not None
    assert (stub_constructor(class_name) is not None) == constructible
    if not constructible:
        with pytest.raises(TypeError, match=f"^No constructor defined for {class_name}$"):
            runtime_class()
