"""Sphinx configuration of the varnokel-md documentation.

The API and command-line references are generated from the installed package (not from src/),
so that they describe what a user gets. The build is offline: no intersphinx; the types of other
libraries that the signatures name are listed in nitpick_ignore below; the package's own type
aliases, which the signatures name as written where the interpreter cannot evaluate the
annotations (before 3.10), are described on the API page."""

import varnokel_md

project = "varnokel-md"
author = "the varnokel-md developers"
copyright = "the varnokel-md developers"
release = varnokel_md.__version__
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinxarg.ext",
]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# Options such as --suffix stay as typed, not turned into dashes.
smartquotes = False
highlight_language = "text"

html_theme = "furo"
html_title = f"varnokel-md {release}"
html_static_path: list = []

# Every cross-reference must resolve (make docs runs with -n -W).
nitpicky = True
autodoc_typehints = "signature"
autodoc_member_order = "bysource"
autodoc_default_options = {"show-inheritance": True}
# Types of the standard library and of optional libraries that the signatures name: with no
# intersphinx inventories (the build fetches nothing) they cannot resolve to a page.
nitpick_ignore = [
    ("py:class", name)
    for name in (
        "threading.Event",
        "os.PathLike",
        "numpy.ndarray",
        "dask.distributed.Client",
        "distributed.Client",
        "matplotlib.figure.Figure",
        "numpy.dtype",
        "numpy.void",
        "ase.Atoms",
        "MDAnalysis.Universe",
    )
]
