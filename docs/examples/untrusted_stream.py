"""Reads documents from strangers with tagwire.iterparse: no document type, no entity
declarations, a bounded nesting, and tight entity-expansion limits.

    python untrusted_stream.py

Each refusal is a tagwire.RefusedError (an ExpatError) that names the keyword that refused
and where; the events before it are handed out first.
"""

import io
import sys
from typing import List

import tagwire

DOCUMENTS = {
    "an order": b"<order id='7'><item>tea</item><item>cake</item></order>",
    "an entity bomb": b"<!DOCTYPE d [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]><d>&b;</d>",
    "a deep nest": b"<order>" + b"<x>" * 100 + b"</x>" * 100 + b"</order>",
}


def read(name: str, doc: bytes) -> None:
    seen = []
    try:
        for event, value in tagwire.iterparse(
            io.BytesIO(doc),
            ("end",),
            forbid_dtd=True,  # no document type: no entities, no defaults from a DTD
            forbid_entities=True,  # the same for a document type that must be allowed
            max_depth=32,
            billion_laughs_maximum_amplification=10.0,
            billion_laughs_activation_threshold=0,
        ):
            seen.append(value)
        print(f"{name}: read {seen}")
    except tagwire.RefusedError as e:
        print(f"{name}: refused by {e.refused} at line {e.lineno}, column {e.offset}"
              f" after {len(seen)} events")
        print(f"  {e}")
    except tagwire.ExpatError as e:
        print(f"{name}: not well-formed: {e}")


def main(argv: List[str]) -> int:
    for name, doc in DOCUMENTS.items():
        read(name, doc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
