"""Rendering many songs: serial against a thread pool and a process pool.

    ZANTHORP_LIBRARY=build/api/libzanthorp.so \\
    python3 python/benchmarks/pool_bench.py build/apps/zanthorp-gm.sf2 [songs...]

Without song names it renders the demo song and generated songs. Prints the
seconds of audio rendered per wall-clock second of each way and the pools'
ratios to serial rendering, measured side by side in one run.
"""

import concurrent.futures
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import zanthorp  # noqa: E402
from test_zanthorp import DEMO, small_song  # noqa: E402

RATE = 44100


def main():
    bank = sys.argv[1]
    songs = sys.argv[2:]
    if not songs:
        with open(DEMO, "rb") as f:
            demo = f.read()
        songs = [demo if i % 2 == 0 else small_song(i % 7) for i in range(16)]
    workers = int(os.environ.get("WORKERS", os.cpu_count() or 4))

    def one(song):
        return len(zanthorp.render(song, config=bank, rate=RATE))

    def timed(run):
        start = time.perf_counter()
        frames = run()
        return frames / RATE / (time.perf_counter() - start)

    serial = timed(lambda: sum(map(one, songs)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        threads = timed(lambda: sum(pool.map(one, songs)))
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        processes = timed(lambda: sum(pool.map(_render_frames, [(bank, s) for s in songs])))
    print("songs: %d, workers: %d, cores: %d" % (len(songs), workers, os.cpu_count() or 0))
    print("serial        : %8.1f s of audio per second" % serial)
    print("thread pool   : %8.1f s of audio per second  (%.2fx serial)" % (threads, threads / serial))
    print("process pool  : %8.1f s of audio per second  (%.2fx serial)" % (processes, processes / serial))


def _render_frames(job):
    bank, song = job
    return len(zanthorp.render(song, config=bank, rate=RATE))


if __name__ == "__main__":
    main()
