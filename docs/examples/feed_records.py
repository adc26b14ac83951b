"""Sums the fields of the <item> records of a large feed with tagwire.records, and reads a
small settings document whole with tagwire.to_dict.

    python feed_records.py [FILE]

FILE is a feed of <item> elements with <price> and <category> children. Without FILE the
example writes a sample of 20000 items to a temporary folder first.
"""

import pathlib
import sys
import tempfile
from typing import Dict, List

import tagwire

SETTINGS = """<settings version="2">
  <server host="example.org" port="8080"/>
  <mirror>a.example.org</mirror>
  <mirror>b.example.org</mirror>
  <!-- one mirror may be enough -->
  <timeout>30</timeout>
</settings>"""


def write_sample(path: pathlib.Path, items: int) -> None:
    with path.open("w", encoding="utf-8") as f:
        f.write('<?xml version="1.0"?>\n<feed><title>Sample</title>\n')
        for i in range(items):
            f.write(f'<item id="n{i}"><name>Item {i}</name><price>{i % 100}.50</price>'
                    f"<category>c{i % 3}</category></item>\n")
        f.write("</feed>\n")


def totals(path: pathlib.Path) -> None:
    by_category: Dict[str, float] = {}
    count = 0
    # Each <item> arrives as a dict once its end tag is read; nothing else is kept. The
    # path is a pathlib.Path: a str would be the document itself.
    for item in tagwire.records(path, "item"):
        count += 1
        category = item["category"]
        by_category[category] = by_category.get(category, 0.0) + float(item["price"])
    print(f"{count} items")
    for category, total in sorted(by_category.items()):
        print(f"  {category}: {total:.2f}")


def settings() -> None:
    # A str is the document itself; force_list keeps "mirror" a list even with one mirror.
    config = tagwire.to_dict(SETTINGS, force_list="mirror")["settings"]
    print(config)
    server = config["server"]
    mirrors: List[str] = config["mirror"]
    print(f"{server['@host']}:{int(server['@port'])}, {len(mirrors)} mirrors")


def main(argv: List[str]) -> int:
    settings()
    if len(argv) > 1:
        totals(pathlib.Path(argv[1]))
        return 0
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder, "feed.xml")
        write_sample(path, 20000)
        totals(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
