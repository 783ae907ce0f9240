"""Sphinx configuration of the orv-py documentation (built by tools/build_docs.sh)."""

import os
import re
import sys
from pathlib import Path

import orv_py

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "orv-py"
author = "orv-py maintainers"
copyright = "orv-py maintainers"
# One version for the package, its model files and these pages: the installed package's.
release = orv_py.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    # MathJax itself, copied into the site: the pages show their equations offline too.
    "sphinx-mathjax-offline",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "matplotlib.sphinxext.plot_directive",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "gallery/README.rst", "**/GALLERY_HEADER.rst"]
nitpicky = True
# Names outside this site that the docstrings mention; with intersphinx on they resolve, offline
# they would be broken links under -n, so they are rendered as plain text instead.
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|npt|pandas|pd|sklearn|scipy|matplotlib|dask|distributed|plotly|os|typing|collections)(\..*)?"),
    (r"py:.*", r"(array-like|array_like|ndarray|DataFrame|Series|Axes|Figure|Client|optional|callable|path-like|"
               r"RandomState instance|RandomState|SupportsFloat|SupportsIndex|PathLike|Sequence|Iterable|"
               r"Mapping|Any|int or None|bytes-like object)"),
]

# Intersphinx needs the projects' own web sites; the offline build leaves it off so that it passes
# with -W. ORV_DOCS_INTERSPHINX=1 turns it on where those sites are reachable.
if os.environ.get("ORV_DOCS_INTERSPHINX") == "1":
    extensions.append("sphinx.ext.intersphinx")
    intersphinx_mapping = {
        "python": ("https://docs.python.org/3", None),
        "numpy": ("https://numpy.org/doc/stable/", None),
        "sklearn": ("https://scikit-learn.org/stable/", None),
        "pandas": ("https://pandas.pydata.org/docs/", None),
    }

autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 100)]

sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "matplotlib_animations": False,
    "show_memory": False,
    "reference_url": {},
}

html_theme = "pydata_sphinx_theme"
html_title = f"orv-py {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "github_url": None,
    "secondary_sidebar_items": ["page-toc"],
}
html_static_path = []
html_show_sourcelink = False


# The docstrings name fitted attributes the scikit-learn way (``n_features_in_``), also
# outside literals: "ndarray of shape (n_epochs_,)". In reStructuredText a word ending in
# "_" is a link to a target of that name, so such words are escaped before numpydoc reads
# the docstring (a numpydoc field's own name, at the start of its line, stays as it is).
_TRAILING_UNDERSCORE = re.compile(r"(?<![`\w\\])([A-Za-z][A-Za-z0-9_]*[A-Za-z0-9])_(?![\w`])")
_FIELD_NAME = re.compile(r"^(\s*[A-Za-z_][A-Za-z0-9_]*\s:\s)(.*)$")


def _escape_attribute_names(app, what, name, obj, options, lines):
    for i, line in enumerate(lines):
        if "``" in line or ":" + "attr:" in line:
            # Inside literals and roles a trailing "_" is plain; escape only outside them.
            pieces = re.split(r"(``.*?``|:\w+:`[^`]*`)", line)
            lines[i] = "".join(p if k % 2 else _TRAILING_UNDERSCORE.sub(r"\1\\_", p) for k, p in enumerate(pieces))
            continue
        field = _FIELD_NAME.match(line)
        if field:
            lines[i] = field.group(1) + _TRAILING_UNDERSCORE.sub(r"\1\\_", field.group(2))
        else:
            lines[i] = _TRAILING_UNDERSCORE.sub(r"\1\\_", line)


def setup(app):
    from native_member_docs import fill_empty_docstring, keep_autodoc_signature

    app.connect("autodoc-process-docstring", fill_empty_docstring, priority=300)
    app.connect("autodoc-process-signature", keep_autodoc_signature, priority=400)
    # Before numpydoc (priority 500), which turns the sections into reStructuredText.
    app.connect("autodoc-process-docstring", _escape_attribute_names, priority=400)
