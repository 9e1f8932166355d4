"""Shared fixtures: the binding probe, a test-only extension built from the binding toolkit."""

import hashlib
import importlib.util
import os
import shlex
import subprocess
import sysconfig
import tempfile
from pathlib import Path

import numpy as np
import pytest

# scikit-learn's conformance checks include an array-API check that only runs when SciPy's
# array-API mode is on; SciPy reads the switch once, on import, so set it before any test
# module imports scikit-learn or SciPy.
os.environ.setdefault("SCIPY_ARRAY_API", "1")

REPO = Path(__file__).resolve().parents[2]
TOOLKIT = REPO / "python" / "src" / "lib"
PROBE_SOURCES = [
    Path(__file__).with_name("binding_probe.cpp"),
    *(TOOLKIT / name for name in
      ("binding.cpp", "convert.cpp", "errors.cpp", "numpy_api.cpp", "py_object.cpp",
       "py_class.cpp")),
    REPO / "src" / "common" / "errors.cpp",
]


def _probe_command(output):
    compiler = shlex.split(os.environ.get("CXX", "c++"))
    return [
        *compiler, "-std=c++20", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
        f"-I{sysconfig.get_paths()['include']}", f"-I{np.get_include()}",
        f"-I{TOOLKIT}", f"-I{REPO / 'src'}",
        "-DNPY_NO_DEPRECATED_API=NPY_2_0_API_VERSION",
        "-DNPY_TARGET_VERSION=NPY_1_22_API_VERSION",
        *map(str, PROBE_SOURCES), "-o", str(output),
    ]


def _source_digest():
    digest = hashlib.sha256()
    headers = sorted(TOOLKIT.glob("*.hpp")) + sorted((REPO / "src" / "common").glob("*.hpp"))
    for path in PROBE_SOURCES + headers:
        digest.update(path.read_bytes())
    digest.update(" ".join(_probe_command("out")).encode())
    return digest.hexdigest()[:16]


@pytest.fixture(scope="session")
def probe():
    """The probe module; built once per source state and cached in the temp directory."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    cache = Path(tempfile.gettempdir()) / f"kav-binding-probe-{_source_digest()}"
    library = cache / f"_kav_binding_probe{suffix}"
    if not library.exists():
        cache.mkdir(parents=True, exist_ok=True)
        partial = cache / f"partial-{os.getpid()}{suffix}"
        build = subprocess.run(_probe_command(partial), capture_output=True, text=True)
        assert build.returncode == 0, f"building the binding probe failed:\n{build.stderr}"
        partial.replace(library)
    spec = importlib.util.spec_from_file_location("_kav_binding_probe", library)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
