"""Parses an XML document with tagwire and prints what it contains.

    python examples/summarize.py [FILE]      (default: examples/catalog.xml)

The document is parsed twice, once from the file with ParseFile and once fed to Parse in
small pieces as if it came from a socket; both runs must find the same thing.
"""

import collections
import os
import sys
from typing import Dict, List, Tuple

import tagwire

CHUNK = 64  # bytes per Parse call in the incremental run


class Summary:
    def __init__(self) -> None:
        self.elements: collections.Counter[str] = collections.Counter()
        self.attributes = 0
        self.depth = 0
        self.max_depth = 0
        self.text_chars = 0
        self.text_events = 0

    def start(self, name: str, attributes: Dict[str, str]) -> None:
        self.elements[name] += 1
        self.attributes += len(attributes)
        self.depth += 1
        self.max_depth = max(self.max_depth, self.depth)

    def end(self, name: str) -> None:
        self.depth -= 1

    def text(self, data: str) -> None:
        self.text_events += 1
        # Whitespace does not count, so the figure is the same however the text was split.
        self.text_chars += len("".join(data.split()))

    def as_tuple(self) -> Tuple[List[Tuple[str, int]], int, int, int]:
        return (sorted(self.elements.items()), self.attributes, self.max_depth, self.text_chars)


def new_parser(summary: Summary) -> tagwire.XMLParserType:
    parser = tagwire.ParserCreate()
    # Coalesce character data: one handler call per text run instead of one per line or
    # entity reference.
    parser.buffer_text = True
    parser.StartElementHandler = summary.start
    parser.EndElementHandler = summary.end
    parser.CharacterDataHandler = summary.text
    return parser


def from_file(path: str) -> Summary:
    summary = Summary()
    with open(path, "rb") as f:
        new_parser(summary).ParseFile(f)
    return summary


def in_pieces(path: str) -> Summary:
    summary = Summary()
    parser = new_parser(summary)
    with open(path, "rb") as f:
        data = f.read()
    for start in range(0, len(data), CHUNK):
        parser.Parse(data[start : start + CHUNK], False)
    parser.Parse(b"", True)
    return summary


def main(argv: List[str]) -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    path = argv[1] if len(argv) > 1 else os.path.join(here, "catalog.xml")
    print(f"tagwire on {tagwire.EXPAT_VERSION}")
    try:
        whole = from_file(path)
        pieces = in_pieces(path)
    except tagwire.ExpatError as e:
        print(f"{path}: not well-formed: {e}", file=sys.stderr)
        return 1

    print(f"{path}: {os.path.getsize(path)} bytes")
    print(f"  elements:   {sum(whole.elements.values())} ({len(whole.elements)} kinds)")
    for name, count in whole.elements.most_common():
        print(f"    {name:<12} {count}")
    print(f"  attributes: {whole.attributes}")
    print(f"  deepest:    {whole.max_depth} levels")
    print(f"  text:       {whole.text_chars} non-blank characters in {whole.text_events} runs")
    same = whole.as_tuple() == pieces.as_tuple()
    print(f"  fed in {CHUNK}-byte pieces: {'same result' if same else 'DIFFERENT RESULT'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
