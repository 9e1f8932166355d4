"""Refits the committed binned reference configurations and compares every bit."""

import json

import pytest

import reference_binned_fits as ref

MANIFEST = json.loads((ref.REFERENCE_DIR / "manifest.json").read_text())


@pytest.mark.parametrize("name", sorted(ref.BINNED))
def test_binned_fit_is_bit_identical(name):
    model_bytes, result = ref.fit_binned(name)
    assert model_bytes == (ref.REFERENCE_DIR / f"{name}.kav").read_bytes()
    assert result == MANIFEST[name]["result"]


@pytest.mark.parametrize("name", sorted(ref.RECORDED))
def test_recorded_binned_fit_is_bit_identical(name, tmp_path):
    model_bytes, result, run_database, console = ref.fit_recorded(name, tmp_path)
    expected = MANIFEST[name]
    assert model_bytes == (ref.REFERENCE_DIR / f"{name}.kav").read_bytes()
    assert (result, run_database, console) == \
        (expected["result"], expected["run_database"], expected["console"])
