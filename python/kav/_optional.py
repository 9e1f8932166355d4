"""What a user reads when an optional dependency is missing: which part of kav needs it, and a
command that installs it (shell-quoted, as it is to be typed)."""
from __future__ import annotations

import shlex


def missing_dependency(needs: str, requirement: str) -> ImportError:
    """The ImportError to raise where `needs` (a module or method of kav) finds the package
    `requirement` (as pip names it) missing; raise it ``from`` the original error."""
    return ImportError(
        f"{needs} needs {requirement}: pip install {shlex.quote(requirement)} (in a kav "
        "checkout, bash scripts/setup.sh installs every optional dependency)")
