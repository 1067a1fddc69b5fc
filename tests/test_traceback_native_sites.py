"""With the shared traceback setting on, an entry names the native place that
refused the call: the module's own check, not a helper that every failure
passes through. _core is reached through an example kernel module."""

import re

import isolated
from example_modules import load

_FAILURES = '''
    import re, sys, traceback
    import numpy as np
    from quorvane._shared.lumivex import lumivex
    from quorvane.feature.tavrick import _orb_loop

    sys.modules["_quorvane_runtime"].native_lines_in_traceback = True
    image = np.zeros((40, 40), np.float32)
    keypoints, orientations = np.full((1, 2), 20, np.intp), np.zeros(1, np.float32)
    import rank_kernels
    pixels, footprint = np.full((3, 4), 7, np.uint8), np.ones((3, 3), np.uint8)
    out = np.zeros((3, 4, 1), np.uint8)
    failures = {
        "lumivex dispatcher": lambda: lumivex("text"),
        "_orb_loop dispatcher": lambda: _orb_loop(),
        "_orb_loop keypoints": lambda: _orb_loop(image, keypoints[:, :1].copy(), orientations),
        "_orb_loop orientation": lambda: _orb_loop(image, keypoints, np.full(1, np.nan,
                                                                             np.float32)),
        "_core mask": lambda: rank_kernels.rank_filter(
            "population", pixels, footprint, out, mask=np.ones((2, 2), np.uint8)),
        "_core value": lambda: rank_kernels.rank_filter(
            "population", pixels, footprint, out, bins=3),
    }
    sites = {}
    for name, call in failures.items():
        try:
            call()
        except Exception as error:
            sites[name] = [f.name for f in traceback.extract_tb(error.__traceback__)
                           if f.filename.startswith("quorvane/")]
    report(sites=sites)
'''


def test_each_refusal_names_its_own_native_site():
    load("rank_kernels")
    sites = isolated.run(_FAILURES)["sites"]
    native = {}
    for failure, names in sites.items():
        assert len(names) == 1, (failure, names)
        match = re.fullmatch(r"(\S+) \(([\w.]+):(\d+)\)", names[0])
        assert match, names[0]
        native[failure] = (match[1], match[2], int(match[3]))
    assert {failure: entry[:2] for failure, entry in native.items()} == {
        "lumivex dispatcher": ("quorvane._shared.lumivex.__pyx_fused_cpdef", "lumivex.cpp"),
        "_orb_loop dispatcher": ("quorvane.feature.tavrick.__pyx_fused_cpdef", "tavrick.cpp"),
        "_orb_loop keypoints": ("quorvane.feature.tavrick._orb_loop", "tavrick.cpp"),
        "_orb_loop orientation": ("quorvane.feature.tavrick._orb_loop", "tavrick.cpp"),
        "_core mask": ("quorvane.filters.rank.brennik._core", "rank_core.cpp"),
        "_core value": ("quorvane.filters.rank.brennik._core", "rank_core.cpp"),
    }
    assert len({entry[1:] for entry in native.values()}) == len(native)
