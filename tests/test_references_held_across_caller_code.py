"""Objects the modules take from a dict, the module table or an attribute stay
held while caller code can run: a look-up, a hash, a comparison or an error
being cleared may run code of the caller's that drops the last other
reference. Each scenario makes that code drop it, in a fresh interpreter with
the debug allocator, which overwrites freed memory at once: a use after the
drop crashes or misreads."""

import textwrap

import pytest

import isolated

# A module of the module table that, asked for an attribute it lacks, drops
# itself from the table before it answers.
_VANISHING_MODULE = '''
import sys, types

class VanishingModule(types.ModuleType):
    def __getattr__(self, name):
        sys.modules.pop(self.__name__, None)
        raise AttributeError(name)

def install_vanishing_module(name):
    sys.modules[name] = VanishingModule(name)
'''

SCENARIOS = {
    # The first dispatch strips each signature key; this key's strip takes
    # it out of the signatures before it is stored in the index.
    "signature key stripped": ('''
        from quorvane._shared.lumivex import lumivex
        signatures = lumivex.__signatures__

        class Vanishing(str):
            def strip(self, chars):
                del signatures[self]
                return str.strip(self, chars)

        signatures[Vanishing("float64_t")] = signatures.pop("float64_t")
        report(outcome=[lumivex(1.0), lumivex(1.0)])
    ''', [2.769420623779297, 2.769420623779297]),
    # The index maps the key to the signatures' own key, whose hash, asked by
    # the look-up of the variant, drops it from both dicts.
    "signature key hashed": ('''
        import gc
        from quorvane._shared import lumivex as module
        signatures = module.lumivex.__signatures__
        index = next(d for d in gc.get_referents(module.lumivex)
                     if type(d) is dict and d is not signatures and d is not vars(module))
        armed = False

        class Vanishing(str):
            def __hash__(self):
                if armed:
                    del signatures["float32_t"]
                    index.clear()
                return str.__hash__(self)

        signatures[Vanishing("float32_t")] = signatures.pop("float32_t")
        armed = True
        try:
            module.lumivex(1.0)
        except KeyError as error:
            report(outcome=[type(error.args[0]).__name__, str(error.args[0])])
    ''', ["Vanishing", "float32_t"]),
    # The first traceback entry asks the shared runtime module for its
    # setting, then sets it when it is missing.
    "runtime module asked for the setting": ('''
        from quorvane._shared.lumivex import lumivex

        install_vanishing_module("_quorvane_runtime")
        outcome = []
        for _ in range(2):
            try:
                lumivex["float64_t"]("text")
            except TypeError as error:
                outcome.append(str(error))
        report(outcome=outcome)
    ''', ["must be real number, not str"] * 2),
    # The import asks the type registry for its types, then registers them
    # when they are missing.
    "type registry asked for a type": ('''
        install_vanishing_module("_quorvane_types_v1")
        from quorvane._shared.lumivex import lumivex
        report(outcome=lumivex(1.0))
    ''', 2.769420623779297),
    # Binding np asks NumPy in the module table whether it is still
    # initialising; the asking drops it from the table.
    "numpy asked whether it is initialising": ('''
        import sys, types
        import numpy

        class Spec:
            @property
            def _initializing(self):
                # Asked after the view support, when np is bound.
                module = sys.modules.get("quorvane.filters.rank.brennik")
                if module is not None and "__pyx_unpickle_Enum" in vars(module):
                    sys.modules["numpy"] = numpy
                return False

        class StandIn(types.ModuleType):
            def __getattr__(self, name):
                return getattr(numpy, name)

        stand_in = StandIn("numpy")
        stand_in.__spec__ = Spec()
        sys.modules["numpy"] = stand_in
        del stand_in
        from quorvane.filters.rank import brennik
        report(outcome=type(brennik.np).__name__)
    ''', "StandIn"),
}


@pytest.mark.parametrize("code, outcome", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_object_dropped_by_caller_code_is_still_held(code, outcome):
    code = _VANISHING_MODULE + textwrap.dedent(code)
    assert isolated.run(code, flags=("-X", "dev")) == {"outcome": outcome}
