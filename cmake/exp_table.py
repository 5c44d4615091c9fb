"""cmake/exp_table.py: the table 2^(j/128) = hi[j] + lo[j] = hi[j] * (1 + tail[j]) of the vector exp, written out and checked in exact arithmetic.

The entries are the double-double products that the exp has always used:
2^(j/128) as the product of 2^(2^b/128) over the bits b of j, those factors
by repeated double-double square roots of 2, computed here with Python's
doubles (each operation rounded once, as the C++ build does). The check
proves, against 2^(j/128) at 60 significant digits in exact rationals, that
every hi is the double nearest 2^(j/128) and that hi + lo lies within 2^-100
of it, relative, which the vector exp's error analysis assumes (the written
table is within 2^-104.8). A C++ test checks that the same construction in
C++ gives these bits.

tail[j] is the double nearest (2^(j/128) - hi[j]) / hi[j], the relative
correction in which the C library's exp keeps its table; the check proves
that it is that double, and that the rounding is not a near tie at 60
digits.

Usage: python exp_table.py write OUTPUT   (the table as a C++ source)
       python exp_table.py check TABLE    (exit status 1 with the faults found)
"""

from __future__ import annotations

import decimal
import math
import re
import sys
from fractions import Fraction
from pathlib import Path

BITS = 7
SIZE = 1 << BITS
DIGITS = 60
BOUND = Fraction(1, 2**100)


def power_of_two(j: int) -> Fraction:
    """2^(j/128) to DIGITS significant digits, as an exact rational."""
    with decimal.localcontext() as context:
        context.prec = DIGITS
        return Fraction(decimal.Decimal(2) ** (decimal.Decimal(j) / SIZE))


DoubleDouble = tuple[float, float]


def normalised(hi: float, lo: float) -> DoubleDouble:
    total = hi + lo
    return total, lo - (total - hi)


def times(a: DoubleDouble, b: DoubleDouble) -> DoubleDouble:
    product = a[0] * b[0]
    error = math.fma(a[0], b[0], -product)
    return normalised(product, error + (a[0] * b[1] + a[1] * b[0]))


def square_root(a: DoubleDouble) -> DoubleDouble:
    """sqrt(a) by one Newton correction of the double square root."""
    s = math.sqrt(a[0])
    residual = math.fma(-s, s, a[0]) + a[1]
    return normalised(s, residual / (2.0 * s))


def tails(hi: list[float]) -> list[float]:
    """tail of every entry: the double nearest (2^(j/128) - hi[j]) / hi[j]."""
    return [float((power_of_two(j) - Fraction(h)) / Fraction(h)) for j, h in enumerate(hi)]


def table() -> tuple[list[float], list[float]]:
    """hi and lo of every entry, as the double-double construction gives them."""
    factors: list[DoubleDouble] = [(0.0, 0.0)] * BITS
    root = (2.0, 0.0)
    for b in reversed(range(BITS)):
        root = square_root(root)
        factors[b] = root
    hi, lo = [], []
    for j in range(SIZE):
        value = (1.0, 0.0)
        for b in range(BITS):
            if (j >> b) & 1:
                value = times(value, factors[b])
        hi.append(value[0])
        lo.append(value[1])
    return hi, lo


def faults(hi: list[float], lo: list[float], tail: list[float]) -> list[str]:
    """What is wrong with a table: a count other than SIZE, an hi that is not the nearest
    double, an hi + lo farther than BOUND from 2^(j/128), relative, or a tail that is not
    the double nearest its correction (or lies too near a tie to tell)."""
    found = []
    if len(hi) != SIZE or len(lo) != SIZE or len(tail) != SIZE:
        return [f"{len(hi)} hi, {len(lo)} lo and {len(tail)} tail entries, not {SIZE} of each"]
    for j in range(SIZE):
        exact = power_of_two(j)
        if hi[j] != float(exact):
            found.append(f"hi[{j}] = {hi[j].hex()} is not the double nearest 2^({j}/128)")
        error = abs(Fraction(hi[j]) + Fraction(lo[j]) - exact) / exact
        if error >= BOUND:
            found.append(f"hi[{j}] + lo[{j}] is {float(error):.3g} from 2^({j}/128), relative")
        # Relative to the nearest double, so that a wrong hi is one fault, not two.
        nearest = Fraction(float(exact))
        correction = (exact - nearest) / nearest
        if tail[j] != float(correction):
            found.append(f"tail[{j}] = {tail[j].hex()} is not the double nearest its correction")
        elif correction != 0:
            # The correction is known to 60 digits; its distance from the
            # rounding's tie must be far larger than that.
            ulp = Fraction(math.ulp(tail[j]))
            tie_distance = abs(abs(correction - Fraction(tail[j])) - ulp / 2)
            if tie_distance < abs(correction) * Fraction(1, 10**50):
                found.append(f"tail[{j}] lies within 60 digits of a tie")
    return found


def source(hi: list[float], lo: list[float], tail: list[float]) -> str:
    def rows(values: list[float]) -> str:
        return "\n".join(f"     {value.hex()}," for value in values)

    return (
        "// math/exp_table.cpp: the table 2^(j/128) = hi[j] + lo[j] = hi[j] * (1 + tail[j]) of the vector\n"
        "// exp, written by cmake/exp_table.py, which checks it in exact arithmetic (hi the nearest double,\n"
        "// hi + lo within 2^-100, tail the nearest double to its correction).\n"
        "// Do not edit: run the script.\n"
        '#include "math/exact_exp.hpp"\n'
        "\n"
        "namespace kestrane {\n"
        "\n"
        "// Constant-initialised, both: ready before any start-up code reads them.\n"
        "constexpr ExpTable kExpTable = {\n"
        "    {\n" + rows(hi) + "\n    },\n"
        "    {\n" + rows(lo) + "\n    },\n"
        "    {\n" + rows(tail) + "\n    },\n"
        "};\n"
        "constinit const ExpPairs kExpPairs = hi_tail_pairs(kExpTable);\n"
        "\n"
        "}  // namespace kestrane\n"
    )


HEX_FLOAT = re.compile(r"-?0x[0-9a-f]+(?:\.[0-9a-f]*)?p[+-]\d+")


def read(path: Path) -> tuple[list[float], list[float], list[float]]:
    """The hi, lo and tail rows of a written table, in order."""
    text = path.read_text(encoding="utf-8")
    body = text[text.index("kExpTable") :]
    first, second, third = body.split("},", 2)
    return ([float.fromhex(v) for v in HEX_FLOAT.findall(first)],
            [float.fromhex(v) for v in HEX_FLOAT.findall(second)],
            [float.fromhex(v) for v in HEX_FLOAT.findall(third)])


def main(arguments: list[str]) -> int:
    if len(arguments) != 2 or arguments[0] not in ("write", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    command, path = arguments[0], Path(arguments[1])
    if command == "write":
        hi, lo = table()
        tail = tails(hi)
        found = faults(hi, lo, tail)
        if not found:
            path.write_text(source(hi, lo, tail), encoding="utf-8")
    else:
        found = faults(*read(path))
    for fault in found:
        print(f"{path}: {fault}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
