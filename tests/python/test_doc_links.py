"""The site's link check (tools/check_doc_links.py) on a small hand-made site."""

import importlib.util
from pathlib import Path

import pytest

_TOOL = Path(__file__).resolve().parents[2] / "tools" / "check_doc_links.py"
_spec = importlib.util.spec_from_file_location("check_doc_links", _TOOL)
check_doc_links = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_doc_links)


def _site(tmp_path, pages):
    for name, body in pages.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"<html><body>{body}</body></html>", encoding="utf-8")
    return tmp_path


def test_reports_exactly_the_broken_local_links(tmp_path):
    root = _site(tmp_path, {
        "index.html": '<a href="api/a.html#ok">a</a> <a href="api/a.html#gone">.</a> <a href="missing.html">.</a>'
                      ' <img src="img/p.png"> <a href="#top" id="top">.</a> <a href="api/">dir</a>'
                      ' <a href="https://example.org/x.html">ext</a> <a href="mailto:a@b">m</a>'
                      ' <a href="../outside.html">up</a>',
        "api/a.html": '<h1 id="ok">A</h1> <a href="../index.html#top">back</a> <a name="old">.</a>'
                      ' <a href="a.html#old">anchor by name</a>',
        "api/index.html": '<a href="a.html">a</a>',
        # Theme templates under _static are not pages even when named .html.
        "_static/macros.html": "<link href=\"{{ pathto('x.css') }}\">",
    })
    broken, n_pages = check_doc_links.broken_links(root)
    assert n_pages == 3
    assert sorted(line.split(": ", 1)[1] for line in broken) == [
        "../outside.html (outside the site)",
        "api/a.html#gone (no id 'gone')",
        "img/p.png (no such file)",
        "missing.html (no such file)",
    ]


@pytest.mark.parametrize("pages, code", [({"index.html": '<a href="index.html">.</a>'}, 0),
                                         ({"index.html": '<a href="nope.html">.</a>'}, 1),
                                         ({"other.html": ""}, 2)])
def test_exit_status(tmp_path, pages, code, capsys):
    assert check_doc_links.main(["check", str(_site(tmp_path, pages))]) == code
