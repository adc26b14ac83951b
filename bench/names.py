"""One name-heavy parse, for counting its instructions with callgrind (bench/NOTES.md).

    python bench/names.py handlers element      counting start/end/character-data handlers
    python bench/names.py iterparse attribute   iterparse, its default events counted
    python bench/names.py none element          everything but the parse, to subtract

The document is a generated one of bench/docs.py (element- or attribute-heavy, --size bytes,
cached where TAGWIRE_BENCH_CACHE says, else in bench/.cache/), read into memory first. Run as

    PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file=/dev/null \\
        python bench/names.py handlers element

and subtract the total of the same command with "none": what remains is the parse alone.
"""

import argparse
import io
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import docs  # noqa: E402


def handlers(data):
    import tagwire

    counts = [0, 0, 0]

    def start(name, attributes):
        counts[0] += 1

    def end(name):
        counts[1] += 1

    def text(data):
        counts[2] += 1

    parser = tagwire.ParserCreate()
    parser.buffer_text = True
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = text
    parser.Parse(data, True)
    return counts


def iterparse(data):
    import tagwire

    counts = {}
    for event, _ in tagwire.iterparse(io.BytesIO(data)):
        counts[event] = counts.get(event, 0) + 1
    return counts


def none(data):
    import tagwire  # noqa: F401  (the import is no part of the parse)

    return len(data)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("run", choices=("handlers", "iterparse", "none"))
    parser.add_argument("kind", choices=("element", "attribute"))
    parser.add_argument("--size", type=int, default=4_000_000)
    args = parser.parse_args(argv)
    with open(docs.generated_path(args.kind, args.size), "rb") as f:
        data = f.read()
    print(globals()[args.run](data))


if __name__ == "__main__":
    main()
