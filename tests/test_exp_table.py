"""The script that writes the exp's table of 2^(j/128): it reproduces the checked-in table, and
its exact check passes that table and refuses every kind of wrong entry."""

from __future__ import annotations

import importlib.util
import math
import re
from pathlib import Path
from collections.abc import Callable
from types import ModuleType

import pytest

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "math" / "exp_table.cpp"


def load_script() -> ModuleType:
    spec = importlib.util.spec_from_file_location("exp_table", ROOT / "cmake" / "exp_table.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


exp_table = load_script()


def test_the_checked_in_table_is_what_the_script_writes_and_passes_its_check(tmp_path: Path) -> None:
    written = tmp_path / "exp_table.cpp"
    assert exp_table.main(["write", str(written)]) == 0
    assert written.read_text(encoding="utf-8") == TABLE.read_text(encoding="utf-8")
    hi, lo = exp_table.read(TABLE)
    assert (len(hi), len(lo)) == (128, 128)
    assert exp_table.faults(hi, lo) == []
    assert exp_table.main(["check", str(TABLE)]) == 0


def one_ulp_up(hi: list[float], lo: list[float]) -> None:
    # The sum kept as it was: only the split is wrong.
    up = math.nextafter(hi[37], 2.0)
    lo[37] -= up - hi[37]
    hi[37] = up


def lo_dropped(hi: list[float], lo: list[float]) -> None:
    lo[90] = 0.0  # hi alone is about 2^-54 off, far beyond 2^-100


def lo_nudged(hi: list[float], lo: list[float]) -> None:
    lo[5] += hi[5] * 2.0**-99


def entry_missing(hi: list[float], lo: list[float]) -> None:
    del hi[-1]


@pytest.mark.parametrize(
    ("corrupt", "fault"),
    [
        (one_ulp_up, r"hi\[37\] = 0x1\.[0-9a-f]+p\+0 is not the double nearest 2\^\(37/128\)"),
        (lo_dropped, r"hi\[90\] \+ lo\[90\] is [0-9.e-]+ from 2\^\(90/128\), relative"),
        (lo_nudged, r"hi\[5\] \+ lo\[5\] is [0-9.e-]+ from 2\^\(5/128\), relative"),
        (entry_missing, r"127 hi and 128 lo entries, not 128 of each"),
    ],
)
def test_the_check_refuses_a_wrong_entry(
    corrupt: Callable[[list[float], list[float]], None], fault: str, tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
) -> None:
    hi, lo = exp_table.read(TABLE)
    corrupt(hi, lo)
    found = exp_table.faults(hi, lo)
    assert len(found) == 1
    assert re.fullmatch(fault, found[0])
    # The written form of a wrong table fails the check from the command line too.
    if len(hi) == len(lo):
        broken = tmp_path / "exp_table.cpp"
        broken.write_text(exp_table.source(hi, lo), encoding="utf-8")
        assert exp_table.main(["check", str(broken)]) == 1
        assert fault.split(" ")[0].replace("\\", "") in capsys.readouterr().err
