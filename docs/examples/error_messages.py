"""Checks XML files and reports each problem as FILE:LINE:COLUMN: MESSAGE, the form that
editors and build logs turn into links.

    python error_messages.py [FILE...]

Without arguments it checks a few sample documents written to a temporary folder. Besides
well-formedness it applies one rule of its own (every <img> needs an alt attribute), to show
how a handler's own error gets a position too.
"""

import os
import sys
import tempfile
from typing import Dict, List

import tagwire
from tagwire import errors

SAMPLES = {
    "good.xml": b"<page><img src='a.png' alt='A'/></page>\n",
    "mismatch.xml": b"<page>\n  <p>text</para>\n</page>\n",
    "entity.xml": b"<page>\n  <p>caf&eacute;</p>\n</page>\n",
    "unclosed.xml": b"<page>\n  <p>never closed\n",
    "no-alt.xml": b"<page>\n  <p>see:</p> <img src='b.png'/>\n</page>\n",
}


class RuleError(Exception):
    def __init__(self, message: str, line: int, column: int) -> None:
        super().__init__(message)
        self.line = line
        self.column = column


def check(path: str) -> str:
    parser = tagwire.ParserCreate()

    def start(name: str, attributes: Dict[str, str]) -> None:
        if name == "img" and "alt" not in attributes:
            # Inside a handler the position is that of the current event: here, the start tag.
            raise RuleError("img without alt", parser.CurrentLineNumber,
                            parser.CurrentColumnNumber)

    parser.StartElementHandler = start
    name = os.path.basename(path)
    try:
        with open(path, "rb") as f:
            parser.ParseFile(f)
    except tagwire.ExpatError as e:
        # offset counts columns from 0; editors count from 1. ErrorString gives Expat's text
        # without the position that str(e) appends.
        message = tagwire.ErrorString(e.code)
        if e.code == errors.codes[errors.XML_ERROR_UNDEFINED_ENTITY]:
            message = f"{message} (only the five predefined entities exist without a DTD)"
        return f"{name}:{e.lineno}:{e.offset + 1}: error: {message}"
    except RuleError as e:
        return f"{name}:{e.line}:{e.column + 1}: error: {e}"
    return f"{name}: ok"


def main(argv: List[str]) -> int:
    if len(argv) > 1:
        reports = [check(path) for path in argv[1:]]
        print("\n".join(reports))
        # Like a linter: the exit status says whether any file had a problem.
        return 0 if all(report.endswith(": ok") for report in reports) else 1
    with tempfile.TemporaryDirectory() as folder:
        for name, data in SAMPLES.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            print(check(path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
