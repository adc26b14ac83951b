"""The fixed cost of a parser: ParserCreate and Parse of one 1 KB document, a new parser for
each, run by bench/run.py --create; what a program that parses many small messages pays on
top of the bytes. Compare builds (a system build, a bundled one) by running it in each and
interleaving the runs. Nothing here judges a time.
"""

import random
import statistics
import sys
import time

import docs

TARGET = 1024
PER_RUN = 20_000


def one_kilobyte(seed):
    """A well-formed element-heavy document of about 1 KB (never less)."""
    head, record, tail = docs.GENERATORS["element"](random.Random("create:%d" % seed))
    body = ""
    while len((head + body + tail).encode()) < TARGET:
        body += record()
    return (head + body + tail).encode()


def create_check(args, progress):
    import tagwire

    doc = one_kilobyte(args.seed)
    runs = PER_RUN if not args.quick else PER_RUN // 100
    create = tagwire.ParserCreate
    times = []
    for rep in range(args.repeat):
        progress("create: repeat %d/%d" % (rep + 1, args.repeat))
        t0 = time.perf_counter()
        for _ in range(runs):
            create().Parse(doc, True)
        times.append((time.perf_counter() - t0) / runs)
    return {"bytes": len(doc), "per_run": runs, "expat": tagwire.EXPAT_VERSION,
            "linkage": tagwire.expat_linkage, "missing": list(tagwire.expat_missing),
            "best_us": min(times) * 1e6, "median_us": statistics.median(times) * 1e6}


def print_create(res, out=sys.stdout):
    out.write("create: ParserCreate + Parse of a %d-byte document, %s, %s linkage%s\n" % (
        res["bytes"], res["expat"], res["linkage"],
        " (without %s)" % ", ".join(res["missing"]) if res["missing"] else ""))
    out.write("  best %.3f us  median %.3f us per document (%s documents a run)\n" % (
        res["best_us"], res["median_us"], format(res["per_run"], ",")))
