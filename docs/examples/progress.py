"""Streams a large XML file through tagwire in blocks and reports progress as it goes.

    python progress.py [FILE]

FILE holds <record> elements with a <price> each. Without FILE the example writes a sample
of 20000 records to a temporary folder first. Memory stays flat whatever the file's size:
only one block of input and the text of the current element are held at any time.
"""

import os
import sys
import tempfile
from typing import Dict, List

import tagwire

BLOCK = 64 * 1024  # bytes read and fed per Parse call
STEP = 20  # report every STEP percent


class PriceTotal:
    def __init__(self, parser: tagwire.XMLParserType, size: int) -> None:
        self.parser = parser
        self.size = size
        self.records = 0
        self.total = 0.0
        self.text: List[str] = []
        self.next_report = STEP
        parser.buffer_text = True
        parser.StartElementHandler = self.start
        parser.EndElementHandler = self.end
        parser.CharacterDataHandler = self.text.append

    def start(self, name: str, attributes: Dict[str, str]) -> None:
        self.text.clear()

    def end(self, name: str) -> None:
        if name == "price":
            # Even with buffer_text, a run of text may arrive in several pieces: it is
            # split wherever one Parse call ends and the next begins.
            self.total += float("".join(self.text))
        elif name == "record":
            self.records += 1
            # CurrentByteIndex: where this end tag starts, in bytes from the document's start.
            percent = 100 * self.parser.CurrentByteIndex // self.size
            while percent >= self.next_report:
                print(f"{self.next_report:3d}% read: {self.records} records so far")
                self.next_report += STEP


def total_prices(path: str) -> PriceTotal:
    parser = tagwire.ParserCreate()
    totals = PriceTotal(parser, os.path.getsize(path))
    with open(path, "rb") as f:
        while True:
            block = f.read(BLOCK)
            parser.Parse(block, not block)  # an empty read ends the document
            if not block:
                return totals


def write_sample(path: str, records: int) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<records>\n')
        for i in range(1, records + 1):
            price = f"{i % 100}.25"
            f.write(f'  <record id="{i}"><name>item {i}</name><price>{price}</price></record>\n')
        f.write("</records>\n")


def main(argv: List[str]) -> int:
    if len(argv) > 1:
        totals = total_prices(argv[1])
    else:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "records.xml")
            write_sample(path, 20000)
            print(f"sample: {os.path.getsize(path)} bytes")
            totals = total_prices(path)
    print(f"done: {totals.records} records, prices add up to {totals.total:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
