"""Reads a file with tagwire.iterparse, in a plain for-loop: no handlers, no callbacks.

    python pull_parsing.py [FILE]

FILE holds <order> elements, each with an id attribute and <item> elements whose text is a
price. Without FILE the example writes a sample to a temporary folder first. Then it reads a
damaged copy of the sample from memory: the events before the damage come out first.
"""

import io
import os
import sys
import tempfile
from typing import BinaryIO, List, Union

import tagwire

SAMPLE = """<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE orders [<!ENTITY ten "10">]>
<orders>
  <order id="A-1"><item>12.50</item><item>7.25</item></order>
  <order id="B-2"><item>&ten;<!-- a gift -->.00</item><item>&#51;.00</item></order>
  <order id="C-3"><item>99.99</item></order>
</orders>
"""


def order_totals(source: Union[str, BinaryIO]) -> None:
    order = ""
    total = 0.0
    text = ""
    for event, value in tagwire.iterparse(source, ("start", "end", "text")):
        if event == "start":
            name, attributes = value
            if name == "order":
                order, total = attributes["id"], 0.0
            text = ""
        elif event == "text":
            # All the text since the last start or end tag, as one str: references are
            # expanded, and the comment (an event not asked for) does not split it.
            text = value
        elif value == "item":  # the end of an <item>
            total += float(text)
        elif value == "order":
            print(f"  {order}: {total:.2f}")


def main(argv: List[str]) -> int:
    if len(argv) > 1:
        order_totals(argv[1])
    else:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "orders.xml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(SAMPLE)
            print("from the file:")
            # A file name: iterparse opens the file and closes it when the loop ends.
            order_totals(path)

    print("from a damaged copy:")
    damaged = SAMPLE.replace('<item>99.99</item>', '<item>99.99</itme>').encode("utf-8")
    try:
        order_totals(io.BytesIO(damaged))
    except tagwire.ExpatError as e:
        print(f"  line {e.lineno}, column {e.offset}: {tagwire.ErrorString(e.code)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
