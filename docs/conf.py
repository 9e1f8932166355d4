"""Sphinx configuration of kav's documentation: the user guide (MyST pages whose code cells run
on every build) and the API reference (the installed package's docstrings, by numpydoc).

Build it with `bash scripts/docs.sh` from the repository root.
"""

import inspect

project = "kav"
author = "the kav developers"
copyright = "the kav developers"

extensions = [
    "myst_nb",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
]

# The pictures under images/ are README's; the guide draws its own when its cells run.
exclude_patterns = ["_build", "images", "make_images.py"]
root_doc = "index"

# Every code cell runs on every build, and a cell that raises fails the build: an example that
# no longer works is a broken page, not a stale one.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_execution_timeout = 600
nb_merge_streams = True
myst_enable_extensions = ["dollarmath", "colon_fence"]
myst_heading_anchors = 3

autodoc_default_options = {"members": True, "member-order": "bysource"}
autodoc_typehints = "none"  # numpydoc's Parameters sections carry the types
autosummary_generate = False
# The classes document their members themselves; numpydoc's extra member tables would list
# them a second time.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

html_theme = "pydata_sphinx_theme"
html_title = "kav"
html_theme_options = {
    "navigation_with_keys": False,
    "show_prev_next": True,
    # No right-hand column: the examples' code and output get the page's width.
    "secondary_sidebar_items": [],
}
html_show_sourcelink = False
html_static_path = []


def _core_docstring_as_written(app, what, name, obj, options, lines):
    """The compiled core's docstrings are plain text (their layout is the core's own, not
    reStructuredText): show them verbatim rather than have docutils guess at their markup."""
    text = getattr(obj, "__doc__", None)
    if not (name.startswith("kav.") and _defined_in_core(obj) and text):
        return
    body = ["    " + line for line in inspect.cleandoc(text).splitlines()]
    lines[:] = [".. code-block:: text", ""] + body


def _defined_in_core(obj):
    # A method's owner is its class (__objclass__), a class method's the class it is bound to.
    owner = getattr(obj, "__objclass__", None) or getattr(obj, "__self__", None) or obj
    return getattr(owner, "__module__", None) in ("_kavcore", "kav._kavcore")


def setup(app):
    # After numpydoc (priority 500), so the docstring it would have reshaped is replaced whole.
    app.connect("autodoc-process-docstring", _core_docstring_as_written, priority=600)
