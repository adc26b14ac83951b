"""Jobs for records() and to_dict(), run by bench/run.py --jobs, and the memory check of
records() over a streamed feed (bench/run.py --records-memory).

    to_dict   tagwire.to_dict against the converter's algorithm in Python over tagwire's
              handlers (bench/converter.py), on the generated kinds of bench/docs.py (4 MB
              each), the real documents, and a feed of 100,000 five-field records
    records   records(feed, "item") over that feed, against iterparse with its default
              events and an empty loop, and against lxml's iterparse(tag="item") with the
              same dicts built from each element in Python

Engines are interleaved within each repeat, in an order rotated per repeat, with a
gc.collect() before every run; the best of the repeats is reported, with ratios to the job's
first engine. Each job checks that its engines agree on what they build. Nothing here judges
a time.
"""

import io
import itertools
import json
import random
import subprocess
import sys
import time

import converter
import docs
import steering

FEED_ITEMS = 100_000
TO_DICT_SIZE = 4_000_000


def item_record(seed=docs.SEED):
    """A function that returns the next <item> of a feed: an id and five short fields."""
    rng = random.Random("items:%d" % seed)
    words = docs._vocabulary(rng, 400)
    numbers = itertools.count(1)

    def record():
        n = next(numbers)
        return ('<item id="%d"><name>%s</name><price>%d.%02d</price><qty>%d</qty>'
                "<category>%s</category><sku>S%06d</sku></item>\n"
                % (n, docs._sentence(rng, words, 1, 3), rng.randrange(1000), rng.randrange(100),
                   rng.randrange(1, 20), rng.choice(words), n))
    return record


def feed(items=FEED_ITEMS, seed=docs.SEED):
    record = item_record(seed)
    body = "".join(record() for _ in range(items))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<feed>\n%s</feed>\n' % body).encode()


def lxml_value(elem):
    """The value records() gives for an lxml element, built in Python: attributes, children
    (a list for a name that repeats), then the text joined across the children, stripped."""
    children = len(elem)
    if not children and not elem.attrib:
        text = (elem.text or "").strip()
        return text or None
    value = {"@" + k: v for k, v in elem.attrib.items()}
    pieces = [elem.text or ""]
    for child in elem:
        child_value = lxml_value(child)
        there = value.get(child.tag, value)
        if there is value:
            value[child.tag] = child_value
        elif isinstance(there, list):
            there.append(child_value)
        else:
            value[child.tag] = [there, child_value]
        pieces.append(child.tail or "")
    text = "".join(pieces).strip()
    if text:
        value["#text"] = text
    return value


def to_dict_engines(tagwire):
    """(key, label, run, build): run times the engine, build returns its value once. Entity
    declarations are allowed: the attribute-heavy document has a DTD that declares some."""
    def c(doc):
        return tagwire.to_dict(doc, forbid_entities=False)

    def python(doc):
        return converter.to_dict(doc, forbid_entities=False)

    def floor(doc):
        tagwire.ParserCreate().Parse(doc, True)

    return [
        ("c", "tagwire.to_dict", c, c),
        ("python", "the converter's algorithm over tagwire's handlers", python, python),
        ("floor", "tagwire, no handlers: Expat alone", floor, None),
    ]


def records_engines(tagwire, etree):
    def in_c(doc):
        for _ in tagwire.records(io.BytesIO(doc), "item"):
            pass

    def events(doc):
        for _ in tagwire.iterparse(io.BytesIO(doc)):
            pass

    def lxml_items(doc):
        for _, elem in etree.iterparse(io.BytesIO(doc), events=("end",), tag="item"):
            yield lxml_value(elem)
            elem.clear()
            while elem.getprevious() is not None:
                del elem.getparent()[0]

    def lxml(doc):
        for _ in lxml_items(doc):
            pass

    engines = [
        ("records", 'tagwire records(f, "item")', in_c,
         lambda doc: list(tagwire.records(io.BytesIO(doc), "item"))),
        ("events", "tagwire iterparse(f), default events, empty loop", events, None),
    ]
    if etree is not None:
        engines.append(("lxml", 'lxml iterparse(f, tag="item"), dicts built in Python', lxml,
                        lambda doc: list(lxml_items(doc))))
    return engines


def measure(doc, engines, repeats, progress, name):
    """steering.measure over the engines, after checking once that those that build values
    build the same ones."""
    values = [build(doc) for _, _, _, build in engines if build is not None]
    agree = all(v == values[0] for v in values)
    values = None
    results = steering.measure(doc, [(k, label, run) for k, label, run, _ in engines], repeats,
                               progress, name)
    return results, None if agree else "the engines built different values"


def to_dict_documents(quick, documents):
    size = docs.QUICK_SIZE if quick else TO_DICT_SIZE
    out = [("%s, %.0f MB" % (kind, size / 1e6), docs.generate(kind, size)) for kind in docs.GENERATORS]
    out += [(d["name"], d["data"]) for d in documents
            if d["name"].startswith(("mime", "gir")) and isinstance(d["data"], bytes)]
    out.append(("feed, %d items" % (2_000 if quick else FEED_ITEMS), feed(2_000 if quick else FEED_ITEMS)))
    return out


def run_jobs(jobs, quick, repeats, progress, documents=()):
    import tagwire
    try:
        from lxml import etree
    except ImportError:
        etree = None
    report = {}
    if "to_dict" in jobs:
        entries = []
        for name, doc in to_dict_documents(quick, documents):
            res, error = measure(doc, to_dict_engines(tagwire), repeats, progress, "to_dict/" + name)
            entries.append({"name": name, "bytes": len(doc), "results": res, "error": error})
        report["to_dict"] = entries
        documents_only = [e for e in entries if not e["name"].startswith("feed")]
        report["to_dict_geomean"] = {
            "speedup": geomean([e["results"]["python"]["ratio"] for e in documents_only]),
            # The most to_dict could gain: the converter's time over Expat's alone.
            "ceiling": geomean([e["results"]["python"]["best"] / e["results"]["floor"]["best"]
                                for e in documents_only]),
        }
    if "records" in jobs:
        doc = feed(2_000 if quick else FEED_ITEMS)
        res, error = measure(doc, records_engines(tagwire, etree), repeats, progress, "records")
        report["records"] = [{"name": "feed, %d items" % (2_000 if quick else FEED_ITEMS),
                              "bytes": len(doc), "results": res, "error": error}]
    return report


def geomean(values):
    out = 1.0
    for v in values:
        out *= v ** (1 / len(values))
    return out


def print_jobs(report, out):
    geo = report.pop("to_dict_geomean", None)
    steering.print_jobs(report, out)
    if geo is not None:
        out.write("  to_dict on the documents (not the feed), geometric mean: the converter's "
                  "algorithm takes %.1fx the time of tagwire.to_dict, and %.1fx that of Expat "
                  "alone (no value built)\n" % (geo["speedup"], geo["ceiling"]))
        report["to_dict_geomean"] = geo


# Memory: records() over a streamed feed, in a child process so that peak RSS is its own.

def memory_child(size):
    """Runs in the child: records() over `size` bytes of feed streamed from a generator."""
    import resource

    import tagwire

    stream = docs.GeneratedStream(size, record=item_record(), root="feed")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    n = 0
    price = 0.0
    for item in tagwire.records(stream, "item"):
        n += 1
        price += float(item["price"])
    elapsed = time.perf_counter() - t0
    json.dump({"bytes": stream.size, "seconds": elapsed, "records": n, "price": price,
               "peak_rss_before_kb": before,
               "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}, sys.stdout)
    return 0


def memory_check(script, size, progress):
    empty = int(subprocess.run([sys.executable, "-c", "import resource; print(resource.getrusage("
                                "resource.RUSAGE_SELF).ru_maxrss)"], check=True,
                               stdout=subprocess.PIPE).stdout)
    progress("memory: records() over %.2f GB, streamed" % (size / 1e9))
    proc = subprocess.run([sys.executable, script, "--records-memory-child", str(size)],
                          stdout=subprocess.PIPE)
    if proc.returncode != 0:
        return {"error": "the child failed with status %d" % proc.returncode}
    child = json.loads(proc.stdout)
    peak_mb = child["peak_rss_kb"] / 1024
    return dict(child, empty_interpreter_peak_rss_kb=empty, target_mb=50, met=peak_mb < 50)


def print_memory(res, out):
    if "peak_rss_kb" not in res:
        out.write("records memory check failed: %s\n" % res["error"])
        return
    out.write("memory: records(stream, \"item\") over %.2f GB (%s records) in %.1f s, %.0f MB/s\n" % (
        res["bytes"] / 1e9, format(res["records"], ","), res["seconds"],
        res["bytes"] / res["seconds"] / 1e6))
    out.write("  peak RSS, empty interpreter        %8.1f MB\n" % (res["empty_interpreter_peak_rss_kb"] / 1024))
    out.write("  peak RSS, set up, before parsing   %8.1f MB\n" % (res["peak_rss_before_kb"] / 1024))
    out.write("  peak RSS, after the records        %8.1f MB\n" % (res["peak_rss_kb"] / 1024))
    out.write("  [%s] peak RSS under 50 MB\n" % ("met" if res["met"] else "MISSED"))
