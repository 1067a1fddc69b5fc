"""Per-call cost of lumivex(x) against the interpreter's math.exp(x), measured
in one run. Prints nanoseconds per call and the ratios to math.exp."""

import math
import timeit

from quorvane._shared.lumivex import lumivex

CALLS = 1_000_000
ROUNDS = 15


def per_call_ns(statement, namespace):
    timer = timeit.Timer(statement, globals=namespace)
    return min(timer.repeat(repeat=ROUNDS, number=CALLS)) / CALLS * 1e9


def main():
    namespace = {"lumivex": lumivex, "lumivex64": lumivex["float64_t"], "math": math,
                 "exp": math.exp, "x": 0.5}
    cases = [
        ("math.exp(x)", "math.exp(x)"),
        ("lumivex(x)", "lumivex(x)"),
        ('lumivex["float64_t"](x)', 'lumivex["float64_t"](x)'),
        ("lumivex64(x), variant bound once", "lumivex64(x)"),
    ]
    # Interleave the measurements so drifts in machine load hit all alike.
    timings = {label: float("inf") for label, _ in cases}
    for _ in range(3):
        for label, statement in cases:
            timings[label] = min(timings[label], per_call_ns(statement, namespace))
    baseline = timings["math.exp(x)"]
    print(f"{'call':36} {'ns/call':>9} {'ratio to math.exp':>18}")
    for label, _ in cases:
        print(f"{label:36} {timings[label]:9.1f} {timings[label] / baseline:18.2f}")


if __name__ == "__main__":
    main()
