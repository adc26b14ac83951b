"""Jobs for the options users steer event streams with, run by bench/run.py --jobs.

    filtered   count the <item> elements of a feed where they are 5% of the elements:
               tagwire with no handlers (the floor), iterparse(events=("end",), tag="item"),
               the wildcard tag="{*}item" (any namespace), the same test written in
               Python, and lxml's iterparse(tag="item") with clear() and earlier siblings
               deleted
    options    iterparse with default events over the bench documents: no options, every
               steering option given as off, positions=True, and clark_names=True (with a
               namespace separator, against the separator alone)

Engines are interleaved within each repeat, in an order rotated per repeat, with a
gc.collect() before every run; the best of the repeats is reported, with ratios to the
job's first engine. Nothing here judges a time.
"""

import gc
import io
import random
import time

FILTERED_SIZE = 100_000_000
ITEM_CHILDREN = 19  # each <item> holds this many other elements: items are 5% of them


def feed_document(size=FILTERED_SIZE, seed=20240611):
    """An RSS-like feed of about size bytes: every item is one element in twenty."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "feed", "news", "item", "caf\u00e9", "data"]
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel>']
    total = len(parts[0])
    n = 0
    while total < size:
        n += 1
        fields = ["<item>"]
        for k in range(ITEM_CHILDREN - 3):
            fields.append("<f%d>%s</f%d>" % (k % 6, " ".join(rng.choice(words) for _ in range(3)), k % 6))
        fields.append('<enclosure url="http://example.org/%d.mp3" length="%d" type="audio/mpeg"/>'
                      % (n, rng.randrange(1 << 20)))
        fields.append("<guid>urn:item:%d</guid><category>c%d</category></item>\n" % (n, n % 7))
        piece = "".join(fields)
        parts.append(piece)
        total += len(piece)
    parts.append("</channel></rss>\n")
    return "".join(parts).encode()


def filtered_engines(tagwire, etree):
    def floor(doc):
        if tagwire.ParserCreate().Parse(doc, True) != 1:
            raise RuntimeError("Parse failed")
        return None

    def in_c(doc):
        n = 0
        for _ in tagwire.iterparse(io.BytesIO(doc), ("end",), tag="item"):
            n += 1
        return n

    def wildcard(doc):
        n = 0
        for _ in tagwire.iterparse(io.BytesIO(doc), ("end",), tag="{*}item",
                                   namespace_separator=" "):
            n += 1
        return n

    def in_python(doc):
        n = 0
        for _, name in tagwire.iterparse(io.BytesIO(doc), ("end",)):
            if name == "item":
                n += 1
        return n

    def lxml(doc):
        n = 0
        for _, elem in etree.iterparse(io.BytesIO(doc), events=("end",), tag="item"):
            n += 1
            elem.clear()
            while elem.getprevious() is not None:
                del elem.getparent()[0]
        return n

    engines = [
        ("floor", "tagwire, no handlers", floor),
        ("tag", 'tagwire iterparse(("end",), tag="item")', in_c),
        ("wildcard", 'tagwire iterparse(("end",), tag="{*}item", namespace_separator=" ")', wildcard),
        ("python", 'tagwire iterparse(("end",)), name tested in Python', in_python),
    ]
    if etree is not None:
        engines.append(("lxml", 'lxml iterparse(events=("end",), tag="item"), clear(), siblings deleted', lxml))
    return engines


def option_engines(tagwire):
    off = dict(tag=None, clark_names=False, positions=False, forbid_dtd=False,
               forbid_entities=False, max_depth=None)

    def pulled(**options):
        def run(doc):
            n = 0
            for _ in tagwire.iterparse(io.BytesIO(doc), **options):
                n += 1
            return n
        return run

    return [
        ("plain", "iterparse, no options", pulled()),
        ("off", "iterparse, every steering option given as off", pulled(**off)),
        ("positions", "iterparse, positions=True", pulled(positions=True)),
        ("ns", "iterparse, namespace_separator", pulled(namespace_separator=" ")),
        ("clark", "iterparse, namespace_separator + clark_names", pulled(namespace_separator=" ", clark_names=True)),
    ]


def measure(doc, engines, repeats, progress, name):
    """{key: {"best", "median", "count"}} for every engine over doc, interleaved."""
    times = {key: [] for key, _, _ in engines}
    counts = {}
    for rep in range(repeats):
        progress("%s: repeat %d/%d" % (name, rep + 1, repeats))
        shift = rep % len(engines)
        for key, _, run in engines[shift:] + engines[:shift]:
            gc.collect()
            t0 = time.perf_counter()
            counts[key] = run(doc)
            times[key].append(time.perf_counter() - t0)
    results = {}
    base = min(times[engines[0][0]])
    for key, label, _ in engines:
        ts = sorted(times[key])
        results[key] = {"label": label, "best": ts[0], "median": ts[len(ts) // 2],
                        "ratio": ts[0] / base, "count": counts[key]}
    return results


def check_counts(results, keys):
    """Why the engines that count disagree, or None."""
    seen = {results[k]["count"] for k in keys if k in results and results[k]["count"] is not None}
    return None if len(seen) <= 1 else "counts disagree: %s" % {k: results[k]["count"] for k in keys if k in results}


def run_jobs(jobs, quick, repeats, progress, documents=()):
    """The report of each job asked for: {job: [{"name", "bytes", "results", "error"}]}."""
    import tagwire
    try:
        from lxml import etree
    except ImportError:
        etree = None
    report = {}
    if "filtered" in jobs:
        doc = feed_document(200_000 if quick else FILTERED_SIZE)
        res = measure(doc, filtered_engines(tagwire, etree), repeats, progress, "filtered")
        report["filtered"] = [{"name": "feed, items 5%", "bytes": len(doc), "results": res,
                               "error": check_counts(res, ("tag", "wildcard", "python", "lxml"))}]
        del doc
    if "options" in jobs:
        entries = []
        for d in documents:
            data = d["data"]
            if isinstance(data, tuple):
                continue  # the many small documents measure parser creation, not events
            res = measure(data, option_engines(tagwire), repeats, progress, "options/" + d["name"])
            problem = check_counts(res, ("plain", "off", "positions"))
            entries.append({"name": d["name"], "bytes": len(data), "results": res, "error": problem})
        report["options"] = entries
    return report


def print_jobs(report, out):
    w = out.write
    for job, entries in report.items():
        w("\njob %s (best of the repeats; ratio to the first engine)\n" % job)
        for entry in entries:
            w("  %s, %.1f MB%s\n" % (entry["name"], entry["bytes"] / 1e6,
                                     ": " + entry["error"] if entry["error"] else ""))
            for key, r in entry["results"].items():
                w("    %-10s %8.3f s  %6.3f  %s\n" % (key, r["best"], r["ratio"], r["label"]))
