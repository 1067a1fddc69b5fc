"""A short tour of quorvane's native modules."""

import math

from quorvane._shared.lumivex import lumivex


def show_lumivex():
    print("lumivex(x): exponent-field approximation of e^x")
    print(f"{'x':>8} {'lumivex(x)':>14} {'float64 variant':>16} {'math.exp(x)':>14}")
    for x in (-10.0, -1.0, -0.5, 0.0, 0.5, 1.0, 10.0):
        print(f"{x:8.2f} {lumivex(x):14.6g} {lumivex['float64_t'](x):16.6g} {math.exp(x):14.6g}")
    print("variants:", ", ".join(f"{key} -> {fn.__name__}"
                                 for key, fn in lumivex.__signatures__.items()))


if __name__ == "__main__":
    show_lumivex()
