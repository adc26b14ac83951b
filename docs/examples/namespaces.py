"""Namespace processing: expanded names, the declarations in scope, and prefixes kept.

    python namespaces.py
"""

import sys
from typing import Dict, List, Optional

import tagwire

DOC = b"""<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:m="http://example.com/media">
  <entry>
    <title>First light</title>
    <m:thumbnail url="first.png" m:width="64"/>
  </entry>
</feed>
"""


def clark(name: str) -> str:
    """'uri local' (as tagwire reports it with a blank separator) as '{uri}local'."""
    uri, _, local = name.rpartition(" ")
    return f"{{{uri}}}{local}" if uri else local


def expanded_names() -> None:
    # Any one character may separate the URI from the local name; no name holds a blank and
    # Expat refuses a namespace URI that does, so splitting is unambiguous.
    parser = tagwire.ParserCreate(namespace_separator=" ")
    depth = [0]

    def start(name: str, attributes: Dict[str, str]) -> None:
        # Unprefixed attributes are in no namespace, whatever the default namespace is.
        attrs = " ".join(f"{clark(k)}={v!r}" for k, v in attributes.items())
        print("  " * depth[0] + clark(name) + (" " + attrs if attrs else ""))
        depth[0] += 1

    def end(name: str) -> None:
        depth[0] -= 1

    def declare(prefix: Optional[str], uri: Optional[str]) -> None:
        # The default namespace has no prefix: None, not "".
        print("  " * depth[0] + f"(xmlns{':' + prefix if prefix else ''} = {uri})")

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.StartNamespaceDeclHandler = declare
    parser.Parse(DOC, True)


def with_prefixes() -> None:
    # namespace_prefixes adds the prefix as a third part, for writing the document back out.
    parser = tagwire.ParserCreate(namespace_separator=" ")
    parser.namespace_prefixes = True
    names: List[str] = []

    def start(name: str, attributes: Dict[str, str]) -> None:
        names.append(name)
        names.extend(attributes)

    parser.StartElementHandler = start
    parser.Parse(DOC, True)
    for name in names:
        print(name.split(" "))


def main() -> int:
    expanded_names()
    print()
    with_prefixes()
    return 0


if __name__ == "__main__":
    sys.exit(main())
