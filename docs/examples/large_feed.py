"""Reads a large feed with tagwire.iterparse, asking only for the elements it needs.

    python large_feed.py [FILE]

FILE is an RSS feed. Without FILE the example writes a sample of 20000 items to a temporary
folder first. It counts the items, keeps each one's id attribute, and sums the length
attribute of their enclosures: the other elements of the feed are parsed but never
converted.
"""

import os
import sys
import tempfile
from typing import List

import tagwire


def write_sample(path: str, items: int) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0"?>\n<rss version="2.0"><channel><title>Sample</title>\n')
        for i in range(items):
            f.write(f'<item id="n{i}"><title>Item {i}</title><link>http://example.org/{i}</link>'
                    f'<enclosure url="http://example.org/{i}.mp3" length="{i % 1000}"/>'
                    f"<description>Some words about item {i}.</description></item>\n")
        f.write("</channel></rss>\n")


def summary(path: str) -> None:
    ids = []
    length = 0
    # Only the start tags of <item> and <enclosure> are handed out.
    for _, (name, attributes) in tagwire.iterparse(path, ("start",), tag=("item", "enclosure")):
        if name == "item":
            ids.append(attributes["id"])
        else:
            length += int(attributes["length"])
    print(f"{len(ids)} items, from {ids[0]} to {ids[-1]}; enclosures: {length} bytes")


def main(argv: List[str]) -> int:
    if len(argv) > 1:
        summary(argv[1])
        return 0
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "feed.xml")
        write_sample(path, 20000)
        print(f"{os.path.getsize(path)} bytes:")
        summary(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
