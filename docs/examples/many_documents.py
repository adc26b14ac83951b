"""Parses many documents at once: on threads, then on processes.

    python many_documents.py [FILE...]

FILEs are orders: <item> elements with a quantity attribute. Without FILEs the example
writes 60 sample orders to a temporary folder first. Each task opens one document by its
file name, parses it with a parser of its own and returns a small summary; the main program
adds the summaries up. Threads run on every core of a free-threaded CPython (3.13t) and take
turns under the GIL elsewhere, where processes run on every core instead.
"""

import concurrent.futures
import os
import sys
import tempfile
from typing import Dict, Iterable, List, Sequence, Tuple

import tagwire

WORKERS = 4
Summary = Tuple[int, int, int]  # documents, items, their total quantity


def summarize(path: str) -> Summary:
    # The parser, its handler and the counts belong to this call alone: no other thread
    # ever sees them, so nothing here needs a lock.
    counts = [0, 0]

    def start(name: str, attributes: Dict[str, str]) -> None:
        if name == "item":
            counts[0] += 1
            counts[1] += int(attributes["quantity"])

    parser = tagwire.ParserCreate()
    parser.StartElementHandler = start
    with open(path, "rb") as f:
        parser.ParseFile(f)
    return 1, counts[0], counts[1]


def add_up(summaries: Iterable[Summary]) -> Summary:
    documents = items = quantity = 0
    for d, i, q in summaries:
        documents, items, quantity = documents + d, items + i, quantity + q
    return documents, items, quantity


def with_threads(paths: Sequence[str]) -> Summary:
    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
        return add_up(pool.map(summarize, paths))


def with_processes(paths: Sequence[str]) -> Summary:
    # File names go to the workers and summaries come back: a few bytes each way. Each
    # worker imports tagwire itself; chunksize sends the names in batches of 4.
    with concurrent.futures.ProcessPoolExecutor(max_workers=WORKERS) as pool:
        return add_up(pool.map(summarize, paths, chunksize=4))


def write_sample(folder: str, orders: int) -> List[str]:
    paths = []
    for n in range(orders):
        path = os.path.join(folder, f"order-{n:03d}.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'<?xml version="1.0"?>\n<order id="o{n}">\n')
            for i in range(100 + n % 7 * 50):
                f.write(f'  <item sku="s{i % 97}" quantity="{(n + i) % 9 + 1}">'
                        f"<title>Article {i} of order {n}</title></item>\n")
            f.write("</order>\n")
        paths.append(path)
    return paths


def report(paths: Sequence[str]) -> None:
    for name, way in (("threads", with_threads), ("processes", with_processes)):
        documents, items, quantity = way(paths)
        print(f"{name:9}: {documents} documents, {items} items, quantity {quantity}")


def main(argv: List[str]) -> int:
    if len(argv) > 1:
        report(argv[1:])
        return 0
    with tempfile.TemporaryDirectory() as folder:
        paths = write_sample(folder, 60)
        print(f"{len(paths)} orders, {sum(map(os.path.getsize, paths))} bytes")
        report(paths)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
