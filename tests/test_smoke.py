def test_import():
    from quorvane._shared import lumivex
    assert lumivex.lumivex(0.0) == 0.9710078239440918
