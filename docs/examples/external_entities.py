"""Loads the external DTD and the external entities of a document with sub-parsers.

    python external_entities.py

The example writes a small book to a temporary folder: book.xml, whose DTD (dtd/book.dtd)
declares a default attribute and one chapter entity, and whose internal subset declares
another. Each system identifier is resolved against the base URI that Expat reports for the
declaration, and only files inside the book's folder are loaded.
"""

import os
import sys
import tempfile
from typing import Dict, Optional

import tagwire

FILES = {
    "book.xml": b"""<?xml version="1.0"?>
<!DOCTYPE book SYSTEM "dtd/book.dtd" [
  <!ENTITY intro SYSTEM "chapters/intro.xml">
]>
<book><title>Notes</title>&intro;&first;</book>
""",
    "dtd/book.dtd": b"""<!ATTLIST chapter lang CDATA "en">
<!ENTITY first SYSTEM "../chapters/first.xml">
""",
    "chapters/intro.xml": b"""<?xml version="1.0" encoding="utf-8"?>
<chapter><p>Avant-propos</p></chapter>""",
    "chapters/first.xml": b"""<chapter lang="fr"><p>Premier</p></chapter>""",
}


class Book:
    def __init__(self, folder: str) -> None:
        self.folder = os.path.realpath(folder)
        self.depth = 0

    def parser(self, path: str) -> tagwire.XMLParserType:
        parser = tagwire.ParserCreate()
        # Read the external DTD subset too (it also holds the attribute default).
        parser.SetParamEntityParsing(tagwire.XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE)
        self.prepare(parser, path)
        parser.StartElementHandler = self.start
        parser.EndElementHandler = self.end
        parser.CharacterDataHandler = self.text
        return parser

    def prepare(self, parser: tagwire.XMLParserType, path: str) -> None:
        # Declarations read by this parser get its base, so set it to the file's own folder.
        parser.SetBase(os.path.dirname(path))

        def load(context: Optional[str], base: Optional[str], system_id: Optional[str],
                 public_id: Optional[str]) -> int:
            if system_id is None:
                return 0  # nothing to load: Expat reports XML_ERROR_EXTERNAL_ENTITY_HANDLING
            target = os.path.realpath(os.path.join(base or self.folder, system_id))
            if os.path.commonpath([target, self.folder]) != self.folder:
                raise PermissionError(f"{system_id} is outside the book")
            print("  " * self.depth + f"[load {os.path.relpath(target, self.folder)}"
                  f" for {context or 'the DTD'}]")
            # The sub-parser shares the document's state (entities, namespaces) and starts
            # with a copy of this parser's handlers; it gets its own loader for nested files.
            sub = parser.ExternalEntityParserCreate(context)
            self.prepare(sub, target)
            with open(target, "rb") as f:
                sub.ParseFile(f)
            return 1  # loaded: Expat goes on

        parser.ExternalEntityRefHandler = load

    def start(self, name: str, attributes: Dict[str, str]) -> None:
        attrs = "".join(f" {k}={v!r}" for k, v in attributes.items())
        print("  " * self.depth + f"<{name}{attrs}>")
        self.depth += 1

    def end(self, name: str) -> None:
        self.depth -= 1

    def text(self, data: str) -> None:
        if data.strip():
            print("  " * self.depth + repr(data))


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        for name, data in FILES.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        book = Book(folder)
        path = os.path.join(book.folder, "book.xml")
        with open(path, "rb") as f:
            book.parser(path).ParseFile(f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
