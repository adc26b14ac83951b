"""Throughput of parsing many documents at once: threads, processes, or a Dask cluster.

    python bench/many_documents.py threads       a ThreadPoolExecutor in this process
    python bench/many_documents.py processes     a ProcessPoolExecutor
    python bench/many_documents.py dask          a dask.distributed LocalCluster of worker
                                                 processes with one thread each
    --workers 1,2,4     worker counts (default 1, 2, 4, ... up to the CPUs this process may use)
    --work handlers,iterparse   what each document's task does (default both)
    --documents 400 --size 100000   the corpus; --repeat 5; --batch 1 (documents per task)

Every mode parses the same corpus: bench/docs.py's four generated kinds in turn, each document
from a seed of its own, written once into the bench cache. A task opens its documents by file
name, parses each with a new parser and returns per document the number of elements and of
characters of text; the main process sums them. "handlers" counts with StartElementHandler and
a buffering CharacterDataHandler fed by ParseFile, "iterparse" counts "start" and "text" events
of tagwire.iterparse over the file name. Every run's totals must equal those of a first pass
made in this thread without a pool, else the exit status is 1.

Threads scale only on a free-threaded CPython with the GIL off: run it there with PYTHON_GIL=0
where the module does not declare that it runs without the GIL. Dask needs dask[distributed]
(pip install ".[dask]"); its mode runs with tests/xml_free on PYTHONPATH (restarting itself so),
which keeps the interpreter's XML modules out of this process and the workers.

Pools and clusters are started, and each worker has parsed a document, before any timing: the
figures are steady-state throughput, and the start-up time is printed apart. Each repeat runs
every worker count once, in an order rotated per repeat, with a gc.collect() before each run.
The machine's load average is printed before and after; pin the run to some cores with taskset
(the CPUs this process may use are printed). Nothing here asserts anything about time.
"""

import argparse
import concurrent.futures
import gc
import logging
import multiprocessing
import os
import platform
import statistics
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
XML_FREE = os.path.join(os.path.dirname(HERE), "tests", "xml_free")
sys.path.insert(0, HERE)

import docs  # noqa: E402

import tagwire  # noqa: E402

MODES = ("threads", "processes", "dask")
WORKS = ("handlers", "iterparse")


# ---------------------------------------------------------------------------------------------
# The tasks: module-level functions, which processes receive by name (Dask sends them whole).

def count_with_handlers(path):
    counts = [0, 0]

    def start(name, attributes):
        counts[0] += 1

    def text(data):
        counts[1] += len(data)

    parser = tagwire.ParserCreate()
    parser.buffer_text = True
    parser.StartElementHandler = start
    parser.CharacterDataHandler = text
    with open(path, "rb") as f:
        parser.ParseFile(f)
    return counts[0], counts[1]


def count_with_iterparse(path):
    elements = characters = 0
    for event, value in tagwire.iterparse(path, ("start", "text")):
        if event == "start":
            elements += 1
        else:
            characters += len(value)
    return elements, characters


TASKS = {"handlers": count_with_handlers, "iterparse": count_with_iterparse}


def run_batch(work, paths):
    """(documents, elements, characters) of a batch of documents."""
    task = TASKS[work]
    elements = characters = 0
    for path in paths:
        e, c = task(path)
        elements += e
        characters += c
    return len(paths), elements, characters


def total(results):
    return tuple(map(sum, zip(*results)))


# ---------------------------------------------------------------------------------------------
# The pools: each has start() and run(work, batches) -> totals, and close(). KEEP: kept
# running between its timed runs, or started for each one (warmed up all the same).

class ExecutorPool:
    KEEP = True

    def __init__(self, kind, workers):
        self.kind, self.workers = kind, workers

    def start(self, warm):
        if self.kind == "threads":
            self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=self.workers)
        else:
            # Not forked: the pools started before this one have threads of their own.
            self.executor = concurrent.futures.ProcessPoolExecutor(
                max_workers=self.workers, mp_context=multiprocessing.get_context("spawn"))
        # One document for each worker, all at once, so that every one has started.
        list(self.executor.map(run_batch, ["handlers"] * self.workers, [[warm]] * self.workers))

    def run(self, work, batches):
        return total(self.executor.map(run_batch, [work] * len(batches), batches))

    def close(self):
        self.executor.shutdown()


class DaskPool:
    # An idle cluster's processes keep waking up (heartbeats, monitors): only the one being
    # timed may run.
    KEEP = False

    def __init__(self, kind, workers):
        self.workers = workers

    def start(self, warm):
        from dask.distributed import Client, LocalCluster

        self.cluster = LocalCluster(n_workers=self.workers, threads_per_worker=1,
                                    dashboard_address=":0", silence_logs=logging.CRITICAL)
        self.client = Client(self.cluster, set_as_default=False)
        self.client.wait_for_workers(self.workers)
        # Tasks of equal arguments would be taken for one: each warm-up task is told apart.
        futures = self.client.map(run_batch, ["handlers"] * self.workers, [[warm]] * self.workers,
                                  pure=False)
        self.client.gather(futures)

    def run(self, work, batches):
        futures = self.client.map(run_batch, [work] * len(batches), batches, pure=False)
        return total(self.client.gather(futures))

    def close(self):
        self.client.close()
        self.cluster.close()


POOLS = {"threads": ExecutorPool, "processes": ExecutorPool, "dask": DaskPool}


# ---------------------------------------------------------------------------------------------

def gil_state():
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "GIL build"
    return "free-threaded build, GIL %s" % ("on" if sys._is_gil_enabled() else "off")


def measure(args, paths, out):
    batches = [paths[i:i + args.batch] for i in range(0, len(paths), args.batch)]
    megabytes = sum(os.path.getsize(p) for p in paths) / 1e6

    # The reference totals, and the files in the page cache before any timing.
    reference, serial = {}, {}
    for work in args.work:
        start = time.perf_counter()
        reference[work] = run_batch(work, paths)
        serial[work] = time.perf_counter() - start
    if len(set(reference.values())) != 1:
        print("the two ways of counting disagree: %r" % reference, file=out)
        return 1

    pools, started = {}, {}

    def pool(n):
        if n not in pools:
            start = time.perf_counter()
            pools[n] = POOLS[args.mode](args.mode, n)
            pools[n].start(paths[0])
            started.setdefault(n, time.perf_counter() - start)
        return pools[n]

    def done(n, last=False):
        if n in pools and (last or not pools[n].KEEP):
            pools.pop(n).close()

    times = {(work, n): [] for work in args.work for n in args.workers}
    order = list(times)
    wrong = []
    try:
        for n in args.workers:
            pool(n)
            done(n)
        for r in range(args.repeat):
            k = r % len(order)
            for key in order[k:] + order[:k]:
                work, n = key
                running = pool(n)
                gc.collect()
                start = time.perf_counter()
                got = running.run(work, batches)
                times[key].append(time.perf_counter() - start)
                done(n)
                if got != reference[work]:
                    wrong.append("%s, %d worker(s): %r, not %r" % (work, n, got, reference[work]))
    finally:
        for n in list(pools):
            done(n, last=True)

    print("started in " + ", ".join("%.2f s (%d)" % (started[n], n) for n in args.workers)
          + (" each time" if not POOLS[args.mode].KEEP else ""), file=out)
    print("%d documents, %.1f MB; medians of %d runs, spread = (slowest - fastest) / median"
          % (len(paths), megabytes, args.repeat), file=out)
    print("%-10s %8s %10s %8s %9s %8s" % ("work", "workers", "docs/s", "MB/s", "speed-up", "spread"),
          file=out)
    for work in args.work:
        print("%-10s %8s %10.0f %8.1f %9s %8s   (this thread, no pool, one run)" % (
            work, "-", len(paths) / serial[work], megabytes / serial[work], "", ""), file=out)
        one = statistics.median(times[work, args.workers[0]])
        for n in args.workers:
            runs = times[work, n]
            median = statistics.median(runs)
            print("%-10s %8d %10.0f %8.1f %8.2fx %7.0f%%" % (
                work, n, len(paths) / median, megabytes / median, one / median,
                100 * (max(runs) - min(runs)) / median), file=out)
    for line in wrong:
        print("WRONG TOTALS: " + line, file=out)
    return 1 if wrong else 0


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=MODES)
    ap.add_argument("--workers", type=lambda s: [int(x) for x in s.split(",")])
    ap.add_argument("--work", type=lambda s: s.split(","), default=list(WORKS))
    ap.add_argument("--documents", type=int, default=400)
    ap.add_argument("--size", type=int, default=100_000, help="bytes per document (at least)")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--batch", type=int, default=1, help="documents per task")
    args = ap.parse_args(argv)
    cpus = len(os.sched_getaffinity(0))
    if args.workers is None:
        args.workers = [n for n in (1, 2, 4, 8, 16, 32, 64) if n <= cpus]
    for work in args.work:
        if work not in WORKS:
            ap.error("--work takes %s, not %r" % (", ".join(WORKS), work))
    if min(args.workers) < 1 or args.documents < 1 or args.repeat < 1 or args.batch < 1:
        ap.error("--workers, --documents, --repeat and --batch take positive numbers")
    return args


def keeps_xml_out():
    site = getattr(sys.modules.get("sitecustomize"), "__file__", None)
    return site is not None and os.path.realpath(os.path.dirname(site)) == os.path.realpath(XML_FREE)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    if args.mode == "dask" and not keeps_xml_out():
        path = os.environ.get("PYTHONPATH", "")
        if path.split(os.pathsep)[0] == XML_FREE:
            sys.exit("%s on PYTHONPATH was not loaded (python -S or -I?)" % XML_FREE)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [XML_FREE, path])))
        os.execve(sys.executable, [sys.executable, os.path.abspath(__file__)] + argv, env)
    out = sys.stdout
    cpus = sorted(os.sched_getaffinity(0))
    print("%s %s (%s); tagwire with %s Expat %s" % (
        platform.python_implementation(), platform.python_version(), gil_state(),
        tagwire.expat_linkage, ".".join(map(str, tagwire.version_info))), file=out)
    print("%s; %d of %d CPUs usable (%s); load average %.1f" % (
        platform.platform(), len(cpus), os.cpu_count() or 0, ",".join(map(str, cpus)),
        os.getloadavg()[0]), file=out)
    status = measure(args, docs.corpus_paths(args.documents, args.size), out)
    print("load average %.1f" % os.getloadavg()[0], file=out)
    return status


if __name__ == "__main__":
    sys.exit(main())
