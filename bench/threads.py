"""Throughput of threads that each parse documents of their own, against one thread, in one
process: what a free-threaded CPython (3.13t) gains from running them at once.

    taskset -c 2-5 python bench/threads.py        4 threads on the 4 CPUs given; best and
                                                  median of --repeat runs
    python bench/threads.py --quick               every engine once on small documents (CI)
    python bench/threads.py --against PYTHON      also the one-thread time under another
                                                  interpreter (the same CPython with a GIL),
                                                  run by turns with this one's
    --threads N, --repeat N, --size BYTES, --docs element,attribute, --json

The engines are bench/run.py's: "handlers" (its c: counting start, end and character-data
functions, buffer_text on, Parse of the whole document) and "iterparse" (its p: start, end
and text events counted in a for loop). Each thread gets a copy of every document and
handlers of its own, as threads that parse documents of their own have them. One repeat
times the one-thread run and the N-thread run back to back, in an order that alternates from
repeat to repeat, with a gc.collect() before each; the N threads do the work of one thread
each, so the gain is N times the one-thread time over the N-thread time. Gains are the
median over repeats, with their spread (a wide one says the machine was busy). Nothing here
judges a time.
"""

import argparse
import gc
import io
import json
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import docs  # noqa: E402
from run import tagwire_engine, tagwire_iterparse_engine  # noqa: E402

ENGINES = {"handlers": lambda tw: tagwire_engine(tw), "iterparse": tagwire_iterparse_engine}
DEFAULT_SIZE = 2_000_000
QUICK_SIZE = 100_000


def gil_enabled():
    return getattr(sys, "_is_gil_enabled", lambda: True)()


def one_run(prepare, documents, threads):
    """Seconds for `threads` threads, each running prepare's engine over its own copies of
    documents, started together."""
    runs = [prepare(tuple(bytes(bytearray(d)) for d in documents)) for _ in range(threads)]
    start = threading.Barrier(threads + 1)
    end = threading.Barrier(threads + 1)
    failures = []

    def body(run):
        start.wait()
        try:
            run()
        except BaseException as e:  # noqa: B902 - reported below
            failures.append(e)
        end.wait()

    workers = [threading.Thread(target=body, args=(run,)) for run in runs]
    for w in workers:
        w.start()
    gc.collect()
    start.wait()
    t0 = time.perf_counter()
    end.wait()
    elapsed = time.perf_counter() - t0
    for w in workers:
        w.join()
    if failures:
        raise failures[0]
    return elapsed


def one_thread_elsewhere(python, engine, kind, size):
    """The one-thread time of engine under another interpreter, in a process of its own."""
    out = subprocess.run([python, __file__, "--child", engine, kind, str(size)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return float(out)


def measure(args, tagwire, progress):
    results = []
    for kind in args.docs:
        document = docs.generate(kind, args.size)
        for engine in args.engines:
            prepare = ENGINES[engine](tagwire)
            one_run(prepare, (document,), 1)  # warm-up: caches, allocator, imports
            ones, manys, elsewhere = [], [], []
            for r in range(args.repeat):
                order = (1, args.threads) if r % 2 == 0 else (args.threads, 1)
                for n in order:
                    (ones if n == 1 else manys).append(one_run(prepare, (document,), n))
                if args.against:
                    elsewhere.append(one_thread_elsewhere(args.against, engine, kind, args.size))
            gains = [args.threads * a / b for a, b in zip(ones, manys)]
            entry = {"document": kind, "engine": engine, "bytes": len(document),
                     "one_thread_s": {"best": min(ones), "median": statistics.median(ones)},
                     "threads_s": {"best": min(manys), "median": statistics.median(manys)},
                     "gain": {"median": statistics.median(gains), "min": min(gains),
                              "max": max(gains)}}
            if elsewhere:
                ratios = [a / b for a, b in zip(ones, elsewhere)]
                entry["against_s"] = {"best": min(elsewhere), "median": statistics.median(elsewhere)}
                entry["one_thread_ratio"] = {"median": statistics.median(ratios),
                                             "min": min(ratios), "max": max(ratios)}
            results.append(entry)
            progress("%s/%s: gain x%.2f" % (kind, engine, entry["gain"]["median"]))
    return results


def print_table(report, out=sys.stdout):
    meta = report["meta"]
    print("Python %s (%s), GIL %s; %d threads on CPUs %s; load average %s; %d repeats"
          % (meta["python"], meta["build"], "on" if meta["gil"] else "off", meta["threads"],
             meta["cpus"], meta["load_average"], meta["repeats"]), file=out)
    against = any("one_thread_ratio" in e for e in report["results"])
    head = "%-10s %-10s %12s %12s %18s" % ("document", "engine", "1 thread s", "N threads s",
                                           "gain (min-max)")
    if against:
        head += " %12s %22s" % ("other 1t s", "this/other (min-max)")
    print(head, file=out)
    for e in report["results"]:
        g = e["gain"]
        line = "%-10s %-10s %12.4f %12.4f %8.2f (%.2f-%.2f)" % (
            e["document"], e["engine"], e["one_thread_s"]["median"], e["threads_s"]["median"],
            g["median"], g["min"], g["max"])
        if "one_thread_ratio" in e:
            r = e["one_thread_ratio"]
            line += " %12.4f %12.2f (%.2f-%.2f)" % (e["against_s"]["median"], r["median"],
                                                    r["min"], r["max"])
        print(line, file=out)


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--quick", action="store_true", help="every engine once on small documents")
    ap.add_argument("--json", action="store_true", help="print the results as JSON")
    ap.add_argument("--threads", type=int, default=4, metavar="N")
    ap.add_argument("--repeat", type=int, default=7, metavar="N")
    ap.add_argument("--size", type=int, default=DEFAULT_SIZE, metavar="BYTES")
    ap.add_argument("--docs", default="element,attribute", metavar="NAMES",
                    help="comma-separated subset of: %s" % ", ".join(docs.GENERATORS))
    ap.add_argument("--engines", default=",".join(ENGINES), metavar="NAMES")
    ap.add_argument("--against", metavar="PYTHON",
                    help="another interpreter with tagwire installed, for the one-thread ratio")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.quick:
        args.repeat, args.size = 1, QUICK_SIZE
    args.docs = args.docs.split(",")
    args.engines = args.engines.split(",")
    for name, chosen, known in (("documents", args.docs, docs.GENERATORS),
                                ("engines", args.engines, ENGINES)):
        bad = set(chosen) - set(known)
        if bad:
            ap.error("unknown %s: %s" % (name, ", ".join(sorted(bad))))
    return args


def main(argv=None):
    args = parse_args(argv)
    import tagwire

    if args.child:
        engine, kind, size = args.child
        prepare = ENGINES[engine](tagwire)
        document = docs.generate(kind, int(size))
        one_run(prepare, (document,), 1)
        print(one_run(prepare, (document,), 1))
        return 0
    progress = (lambda msg: print(msg, file=sys.stderr, flush=True))
    import sysconfig

    meta = {"python": sys.version.split()[0], "implementation": platform.python_implementation(),
            "build": "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL",
            "gil": gil_enabled(), "threads": args.threads, "repeats": args.repeat,
            "cpus": ",".join(map(str, sorted(os.sched_getaffinity(0)))),
            "load_average": "%.1f %.1f %.1f" % os.getloadavg(), "tagwire": tagwire.__file__,
            "against": args.against, "quick": args.quick}
    report = {"meta": meta, "results": measure(args, tagwire, progress)}
    report["meta"]["load_average_after"] = "%.1f %.1f %.1f" % os.getloadavg()
    if args.json:
        json.dump(report, sys.stdout, indent=2)
        print()
    else:
        print_table(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
