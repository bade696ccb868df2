#!/usr/bin/env python3
"""Peers of the daemon's vector search on the data vector_peer_bench wrote.

numpy brute force (norms precomputed: the matrix is normalised once, a search is one
matrix-vector product and a partial sort), and sqlite-vec (a vec0 table with cosine distance),
each timed per query (p50, p99) on the same queries, top 10; the exact top 10 from numpy is
the reference of the recall check of the daemon and of sqlite-vec. Prints the ratios.

  vector_search_peers.py <folder> <documents> <ours.json> [vec0 extension path]
"""

import json
import sqlite3
import sys
import time

import numpy as np

DIMENSION = 768
TOP_K = 10


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def timed(search, queries, rounds=2):
    times, results = [], []
    for round_ in range(rounds):
        for q in queries:
            start = time.perf_counter()
            found = search(q)
            times.append((time.perf_counter() - start) * 1000.0)
            if round_ == 0:
                results.append(found)
    return times, results


def recall(found, exact):
    hits = sum(len(set(f) & set(e)) for f, e in zip(found, exact))
    return hits / (len(exact) * TOP_K)


def main():
    folder, count, ours_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    extension = sys.argv[4] if len(sys.argv) > 4 else ""
    vectors = np.fromfile(folder + "/vectors.f32", dtype=np.float32).reshape(count, DIMENSION)
    queries = np.fromfile(folder + "/queries.f32", dtype=np.float32).reshape(-1, DIMENSION)
    with open(ours_path) as f:
        ours = json.load(f)
    with open(folder + "/ours_ids.txt") as f:
        ours_ids = [[int(x) for x in line.split()] for line in f]

    normalised = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)

    def numpy_search(q):
        scores = normalised @ (q / np.linalg.norm(q))
        top = np.argpartition(-scores, TOP_K)[:TOP_K]
        return top[np.argsort(-scores[top])].tolist()

    numpy_times, exact = timed(numpy_search, queries)
    print(f"--- {count} x {DIMENSION}, top {TOP_K}, {len(queries)} queries x 2 rounds ---")
    print(f"numpy (1 BLAS thread)   p50 {percentile(numpy_times, .5):8.3f} ms  "
          f"p99 {percentile(numpy_times, .99):8.3f} ms")

    rows = []
    if extension:
        db = sqlite3.connect(":memory:")
        db.enable_load_extension(True)
        db.load_extension(extension)
        db.execute(f"CREATE VIRTUAL TABLE v USING vec0(embedding float[{DIMENSION}] "
                   "distance_metric=cosine)")
        db.executemany("INSERT INTO v(rowid, embedding) VALUES (?, ?)",
                       ((i, vectors[i].tobytes()) for i in range(count)))
        db.commit()

        def vec_search(q):
            return [r[0] for r in db.execute(
                "SELECT rowid FROM v WHERE embedding MATCH ? AND k = ? ORDER BY distance",
                (q.tobytes(), TOP_K))]

        vec_times, vec_found = timed(vec_search, queries)
        rows.append(("sqlite-vec", vec_times, recall(vec_found, exact)))
        print(f"sqlite-vec              p50 {percentile(vec_times, .5):8.3f} ms  "
              f"p99 {percentile(vec_times, .99):8.3f} ms  recall {recall(vec_found, exact):.3f}")
    else:
        print("sqlite-vec: not available (npm install sqlite-vec)")

    ours_recall = recall(ours_ids, exact)
    for threads in ("threads_1", "threads_4"):
        mine = ours[threads]
        print(f"daemon {threads:<16} p50 {mine['p50_ms']:8.3f} ms  p99 {mine['p99_ms']:8.3f} ms"
              f"  recall {ours_recall:.3f}")
    print(f"daemon first search (loads the index): {ours['first_search_ms']:.1f} ms")
    mine = ours["threads_4"]
    print(f"ratio numpy p50 / daemon p50 (4 threads): "
          f"{percentile(numpy_times, .5) / mine['p50_ms']:.2f}x "
          f"(1 thread: {percentile(numpy_times, .5) / ours['threads_1']['p50_ms']:.2f}x)")
    for name, times, _ in rows:
        print(f"ratio {name} p50 / daemon p50 (4 threads): "
              f"{percentile(times, .5) / mine['p50_ms']:.2f}x")
    # Medians over alternating rounds; the ratio is the median of each round's own ratio.
    for suffix, label in (("", "default search threads"), ("_thread_1", "1 search thread")):
        one, four = ours["clients_1" + suffix], ours["clients_4" + suffix]
        print(f"4 concurrent clients / 1 client ({label}): {four['ratio']:.2f}x "
              f"({one['rate']:.1f} -> {four['rate']:.1f} searches/s; p99 "
              f"{one['p99_ms']:.2f} -> {four['p99_ms']:.2f} ms)")

if __name__ == "__main__":
    main()
