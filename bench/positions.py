"""Raw Expat from C on the bundled build: Expat as fetched against Expat with tagwire's patches.

    python bench/positions.py --source DIR        (scripts/bench --positions fetches DIR)
    python bench/positions.py --source DIR --docs chapters,feed --repeat 9 --cpu 3

Both libraries come from configuring this project with TAGWIRE_EXPAT_SOURCE_DIR=DIR, once with
TAGWIRE_EXPAT_PATCHES=OFF and once with it ON (each into a build folder of its own under
build/bench-positions/), so they are built exactly as a wheel's Expat is. bench/raw_expat.cpp is
linked against each; both drivers run in this process on the same bytes, interleaved within each
repeat, with counting callbacks (a, pa) and without any (a-none, pa-none); the ratios are of the
best times, and of the median times beside them (their distance tells the noise). The documents are
bench/docs.py's, the real ones, and "feed", the RSS-like feed of records of the filtered job.
Nothing here judges a time: the goal lines are information.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import docs  # noqa: E402
import run  # noqa: E402
import steering  # noqa: E402

SIDES = (("fetched", "OFF"), ("patched", "ON"))


def bundled_library(source, name, patches, progress):
    """libexpat.a of a bundled configure of this project, with tagwire's patches on or off."""
    build = os.path.join(ROOT, "build", "bench-positions", name)
    command = ["cmake", "-S", ROOT, "-B", build, "-DTAGWIRE_EXPAT_SOURCE_DIR=" + source,
               "-DTAGWIRE_EXPAT_PATCHES=" + patches, "-DPython_EXECUTABLE=" + sys.executable]
    if shutil.which("ninja"):
        command += ["-G", "Ninja"]
    progress("configuring the bundled Expat, patches %s" % patches)
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise RuntimeError("configuring %s failed:\n%s" % (build, done.stdout.decode(errors="replace")))
    return os.path.join(build, "expat-bundled", "prefix", "lib", "libexpat.a")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--source", required=True, help="the Expat source tree (scripts/expat --source)")
    ap.add_argument("--repeat", type=int, default=7, metavar="N")
    ap.add_argument("--size", type=int, default=None, metavar="BYTES")
    ap.add_argument("--seed", type=int, default=docs.SEED)
    ap.add_argument("--docs", metavar="NAMES", help="comma-separated subset of: %s" % ", ".join(
        list(docs.GENERATORS) + ["small", "feed"] + [n for n, _, _ in docs.REAL_SOURCES]))
    ap.add_argument("--cpu", type=int, metavar="N", help="pin the process to CPU N")
    ap.add_argument("--quick", action="store_true", help="one run on small documents")
    args = ap.parse_args(argv)
    if args.quick:
        args.repeat = 1
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    progress = (lambda msg: print(msg, file=sys.stderr, flush=True))

    engines = {}
    for name, patches in SIDES:
        driver = run.build_raw_driver(bundled_library(os.path.abspath(args.source), name, patches,
                                                      progress))
        prefix = "a" if name == "fetched" else "pa"
        engines[prefix] = run.raw_engine(driver, 0)
        engines[prefix + "-none"] = run.raw_engine(driver, run.RAW_NO_HANDLERS)
        version = driver[0].tw_raw_version().decode()

    documents, notes = run.load_documents(args)
    wanted = set(args.docs.split(",")) if args.docs else None
    if not wanted or "feed" in wanted:
        size = docs.QUICK_SIZE if args.quick and not args.size else (args.size or docs.DEFAULT_SIZE)
        documents.append({"name": "feed", "note": "records of the filtered job",
                          "data": steering.feed_document(size)})
    for note in notes:
        progress(note)

    print("raw Expat (%s), bundled build: as fetched (a) and with tagwire's patches (pa); "
          "best of %d, interleaved" % (version, args.repeat))
    print("%-10s %7s  %8s %8s %6s %6s   %8s %8s %6s %6s" % (
        "document", "MB", "a s", "pa s", "a/pa", "median", "a-none s", "pa-none", "ratio", "median"))
    gains = {}
    failed = []
    for doc in documents:
        results, _ = run.measure(doc, engines, args.repeat, progress)
        failed += ["%s / %s: %s" % (doc["name"], key, res["error"])
                   for key, res in results.items() if "error" in res]
        if failed:
            continue
        best = {key: results[key]["best"] for key in engines}
        median = {key: results[key]["median"] for key in engines}
        gains[doc["name"]] = (best["a"] / best["pa"], best["a-none"] / best["pa-none"])
        size = sum(map(len, run.documents_of(doc["data"])))
        print("%-10s %7.1f  %8.4f %8.4f %6.3f %6.3f   %8.4f %8.4f %6.3f %6.3f" % (
            doc["name"], size / 1e6, best["a"], best["pa"], gains[doc["name"]][0],
            median["a"] / median["pa"], best["a-none"], best["pa-none"], gains[doc["name"]][1],
            median["a-none"] / median["pa-none"]), flush=True)
        doc["data"] = None
    for line in failed:
        progress("FAILED " + line)
    if gains and not args.quick:
        print("\ngoals (information only; a/pa is how many times faster the patched Expat is):")
        for name, goal in (("chapters", 1.25), ("text", 1.25), ("feed", 1.08)):
            if name in gains:
                print("  %-8s a/pa >= %.2f: %.3f" % (name, goal, gains[name][0]))
        slower = [name for name, pair in gains.items() if min(pair) < 1.0]
        print("  never slower: %s" % ("slower on " + ", ".join(slower) if slower else "on every document"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
