"""The script that writes the exp's table of 2^(j/128): it reproduces the checked-in table, and
its exact check passes that table and refuses every kind of wrong entry, in each of its three rows."""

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
    hi, lo, tail = exp_table.read(TABLE)
    assert (len(hi), len(lo), len(tail)) == (128, 128, 128)
    assert exp_table.faults(hi, lo, tail) == []
    assert exp_table.main(["check", str(TABLE)]) == 0


def one_ulp_up(hi: list[float], lo: list[float], tail: list[float]) -> None:
    # The sum kept as it was: only the split is wrong.
    up = math.nextafter(hi[37], 2.0)
    lo[37] -= up - hi[37]
    hi[37] = up


def lo_dropped(hi: list[float], lo: list[float], tail: list[float]) -> None:
    lo[90] = 0.0  # hi alone is about 2^-54 off, far beyond 2^-100


def lo_nudged(hi: list[float], lo: list[float], tail: list[float]) -> None:
    lo[5] += hi[5] * 2.0**-99


def tail_one_ulp_up(hi: list[float], lo: list[float], tail: list[float]) -> None:
    tail[64] = math.nextafter(tail[64], 1.0)


def tail_of_the_sum(hi: list[float], lo: list[float], tail: list[float]) -> None:
    # lo / hi is the correction to within rounding, but not always its nearest double.
    for j in range(128):
        if lo[j] / hi[j] != tail[j]:
            tail[j] = lo[j] / hi[j]
            return
    pytest.skip("lo / hi rounds to every tail")


def entry_missing(hi: list[float], lo: list[float], tail: list[float]) -> None:
    del hi[-1]


@pytest.mark.parametrize(
    ("corrupt", "fault"),
    [
        (one_ulp_up, r"hi\[37\] = 0x1\.[0-9a-f]+p\+0 is not the double nearest 2\^\(37/128\)"),
        (lo_dropped, r"hi\[90\] \+ lo\[90\] is [0-9.e-]+ from 2\^\(90/128\), relative"),
        (lo_nudged, r"hi\[5\] \+ lo\[5\] is [0-9.e-]+ from 2\^\(5/128\), relative"),
        (tail_one_ulp_up, r"tail\[64\] = -?0x1\.[0-9a-f]+p-\d+ is not the double nearest its correction"),
        (tail_of_the_sum, r"tail\[\d+\] = -?0x1\.[0-9a-f]+p-\d+ is not the double nearest its correction"),
        (entry_missing, r"127 hi, 128 lo and 128 tail entries, not 128 of each"),
    ],
)
def test_the_check_refuses_a_wrong_entry(
    corrupt: Callable[[list[float], list[float], list[float]], None], fault: str, tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
) -> None:
    hi, lo, tail = exp_table.read(TABLE)
    corrupt(hi, lo, tail)
    found = exp_table.faults(hi, lo, tail)
    assert len(found) == 1
    assert re.fullmatch(fault, found[0])
    # The written form of a wrong table fails the check from the command line too.
    if len(hi) == len(lo) == len(tail):
        broken = tmp_path / "exp_table.cpp"
        broken.write_text(exp_table.source(hi, lo, tail), encoding="utf-8")
        assert exp_table.main(["check", str(broken)]) == 1
        assert found[0] in capsys.readouterr().err
