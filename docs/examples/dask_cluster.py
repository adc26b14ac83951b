"""Parses many documents on a Dask cluster: here a LocalCluster of two worker processes on
this machine; given a scheduler's address instead, the same program runs on many machines.

    python dask_cluster.py [FILE...]

It needs dask.distributed (pip install "dask[distributed]") beside tagwire, here and on
every worker. Without FILEs it writes the sample orders of many_documents.py to a temporary
folder first. The task is defined in this program, so Dask sends it to the workers with
each call, and each worker runs it with the tagwire installed in its own environment.
"""

import logging
import sys
import tempfile
from typing import List, Sequence

from dask.distributed import Client, LocalCluster

import tagwire
from many_documents import Summary, add_up, write_sample

BATCH = 10  # documents per task: each task costs Dask a few milliseconds of its own


def summarize(paths: Sequence[str]) -> Summary:
    items = quantity = 0
    for path in paths:
        for _, (name, attributes) in tagwire.iterparse(path, ("start",), tag="item"):
            items += 1
            quantity += int(attributes["quantity"])
    return len(paths), items, quantity


def on_cluster(client: Client, paths: Sequence[str]) -> Summary:
    # File names go to the workers, which must see the same files (one machine, or a shared
    # file system), and summaries come back.
    batches = [paths[i:i + BATCH] for i in range(0, len(paths), BATCH)]
    return add_up(client.gather(client.map(summarize, batches)))


def report(paths: Sequence[str]) -> None:
    # On many machines: Client("tcp://scheduler:8786") in place of the LocalCluster. A task
    # that fails raises its exception from gather(); silence_logs keeps the cluster's own log
    # (a heartbeat cut short as it closes, say) off the program's output.
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0",
                      silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
        documents, items, quantity = on_cluster(client, paths)
        print(f"{len(client.scheduler_info()['workers'])} workers: "
              f"{documents} documents, {items} items, quantity {quantity}")


def main(argv: List[str]) -> int:
    if len(argv) > 1:
        report(argv[1:])
        return 0
    with tempfile.TemporaryDirectory() as folder:
        report(write_sample(folder, 60))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
