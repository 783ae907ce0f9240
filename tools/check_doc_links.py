"""Checks that every link inside a built HTML site resolves.

Every href and src of every page that is not an external URL must name a file
of the site, and a #fragment must be an id (or a name) on the page it points
to. Prints each broken link and exits 1 if there is one.

Usage: python tools/check_doc_links.py docs/_build/html
"""

from __future__ import annotations

import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit


class _Page(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.links: list[str] = []
        self.ids: set[str] = set()

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if value is None:
                continue
            if name in ("id",) or (name == "name" and tag == "a"):
                self.ids.add(value)
            # <link rel=...> and <script src=...> included: a missing style sheet is broken too.
            if name in ("href", "src"):
                self.links.append(value)


def _parse(path: Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8", errors="replace"))
    return page


def broken_links(root: Path) -> tuple[list[str], int]:
    """The broken links of the site under root, one line each, and the number of pages read."""
    root = root.resolve()
    # _static holds the theme's assets, some of them Jinja templates named .html: not pages.
    pages = {p.resolve(): _parse(p) for p in root.rglob("*.html") if "_static" not in p.relative_to(root).parts}
    broken = []
    for path, page in sorted(pages.items()):
        for link in page.links:
            parts = urlsplit(link)
            if parts.scheme or parts.netloc or link.startswith(("mailto:", "javascript:", "data:")):
                continue  # external: not this check's business
            target = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            where = f"{path.relative_to(root)}: {link}"
            if root not in target.parents and target != root:
                broken.append(f"{where} (outside the site)")
                continue
            if target.is_dir():
                target = target / "index.html"
            if not target.is_file():
                broken.append(f"{where} (no such file)")
                continue
            fragment = unquote(parts.fragment)
            if fragment and target.suffix == ".html":
                ids = pages[target].ids if target in pages else _parse(target).ids
                if fragment not in ids:
                    broken.append(f"{where} (no id {fragment!r})")
    return broken, len(pages)


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = Path(argv[1])
    if not (root / "index.html").is_file():
        print(f"{root}: no index.html: build the site first", file=sys.stderr)
        return 2
    broken, n_pages = broken_links(root)
    for line in broken:
        print(f"broken link: {line}", file=sys.stderr)
    print(f"links checked in {n_pages} pages: {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
