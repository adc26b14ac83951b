"""Reads a stock list whose items carry many attributes, looking at only two of them:
with lazy_attributes=True the values nobody reads are never made into str objects.

    python lazy_attributes.py
"""

import io
import sys
from collections.abc import Mapping

import tagwire

DOC = b"""<?xml version="1.0" encoding="utf-8"?>
<stock>
  <item sku="A-100" name="bolt" price="0.10" qty="5200" bin="3F" updated="2024-05-01"/>
  <item sku="A-101" name="nut" price="0.05" qty="0" bin="3G" updated="2024-05-02"/>
  <item sku="B-200" name="washer &amp; seal" price="0.30" qty="0" bin="4A" updated="2024-04-28"/>
  <item sku="C-300" name="bracket" price="2.40" qty="41" bin="7C" updated="2024-05-03"/>
</stock>
"""


def main() -> int:
    last: Mapping[str, str] = {}
    for event, value in tagwire.iterparse(io.BytesIO(DOC), ("start",), lazy_attributes=True):
        name, attributes = value
        if name != "item":
            continue
        if attributes["qty"] == "0":  # only qty and, for these, sku are decoded
            print("out of stock:", attributes["sku"])
        last = attributes
    # A mapping stays readable after the parse, and equals the dict it stands for.
    print(isinstance(last, Mapping), last == dict(last), last["name"], len(last))
    return 0


if __name__ == "__main__":
    sys.exit(main())
