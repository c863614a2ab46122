#!/usr/bin/env python3
"""Writes that take turns in the knowledge-base service, by hand (not part of the tests).

    bench/kb_write_turns.py build/ci/bin/quorvane_kb [large MiB] [articles MiB]

1. Pastes: a small paste on the idle service, 20 times back to back and 20 times every 250 ms, then
   small pastes every 250 ms while one large paste (15 MiB of text, some 20,000 chunks of
   1,536-dimension mock vectors) is imported. Prints the medians and the slowest, and the ratio of
   the medians during the import against the idle ones at the same pace (and against the back to
   back ones); every paste must end "done". A paste that follows 250 ms of quiet takes about twice
   as long as one right after another, import or none (the machine's caches and idle cores wake
   again), so the baseline keeps the pace of the pastes it is compared with.
2. Start: a database of large feed articles (535 MB) as a build before this one left it, started
   twice: the first start strips the stored keys once, the second reads no article. Prints both
   starts (process start to ready line), the strip's query alone on the same file, and the ratio.
Exit status 0 when every paste ended "done".
"""
import http.client
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kb_reliability import WORDS, Client, Service, prepare  # noqa: E402

import random  # noqa: E402


def text(rng, n):
    """Words at random, about n bytes, each text its own."""
    out, size = [], 0
    while size < n:
        w = rng.choice(WORDS) + ("." if rng.random() < 0.1 else "")
        out.append(w)
        size += len(w) + 1
    return " ".join(out) + " " + str(rng.random())


class PatientClient(Client):
    """The large paste runs for longer than the reliability client waits."""

    def __init__(self, port, token):
        super().__init__(port, token)
        self.conn.timeout = 900


def paste(c, kb, content):
    for attempt in range(2):
        started = time.monotonic()
        try:
            r = c.call("POST", "/api/v1/knowledge-bases/%s/articles" % kb, {"content": content, "content_type": "text"})
            break
        except (OSError, http.client.HTTPException):
            # The service closes a kept connection left idle (while the large text is made); a new one is opened.
            if attempt:
                raise
    status = (r.get("data") or {}).get("status") if isinstance(r.get("data"), dict) else None
    return time.monotonic() - started, r.get("code"), status, str(r.get("msg"))[:80]


def pastes_run(exe, large_mib):
    home = tempfile.mkdtemp(prefix="qv-kb-turns-")
    svc = Service(exe, home)
    kb = prepare(svc)
    rng = random.Random(7)
    c = svc.client()
    PACE = 0.25
    back_to_back = [paste(c, kb, "idle note %d: %s" % (i, text(rng, 200))) for i in range(20)]
    idle = []
    for i in range(20):
        idle.append(paste(c, kb, "paced note %d: %s" % (i, text(rng, 200))))
        time.sleep(PACE)
    large_text = text(rng, large_mib << 20)
    result = {}

    def large():
        result["large"] = paste(PatientClient(svc.port, svc.token), kb, large_text)

    th = threading.Thread(target=large)
    large_started = time.monotonic()
    th.start()
    during, offsets = [], []
    while th.is_alive() and len(during) < 4000:
        offsets.append(time.monotonic() - large_started)
        during.append(paste(c, kb, "note %d: %s" % (len(during), text(rng, 200))))
        time.sleep(PACE)
    th.join()
    status = svc.stop()
    bad = [p for p in back_to_back + idle + during + [result["large"]] if p[1] != 200 or p[2] != "done"]
    back_to_back_ms = [p[0] * 1000 for p in back_to_back]
    idle_ms = [p[0] * 1000 for p in idle]
    during_ms = [p[0] * 1000 for p in during]
    print("pastes: large paste of %d MiB answered in %.1f s (%s)" % (large_mib, result["large"][0], result["large"][2]))
    print("pastes: idle back to back median %.1f ms, slowest %.1f ms (20)" %
          (statistics.median(back_to_back_ms), max(back_to_back_ms)))
    print("pastes: idle every %d ms median %.1f ms, slowest %.1f ms (20)" %
          (PACE * 1000, statistics.median(idle_ms), max(idle_ms)))
    print("pastes: during the large one, every %d ms, median %.1f ms, slowest %.1f ms (%d)" %
          (PACE * 1000, statistics.median(during_ms), max(during_ms), len(during_ms)))
    print("pastes: ratio of medians %.2f (against back to back %.2f), slowest during against idle median %.1f" %
          (statistics.median(during_ms) / statistics.median(idle_ms),
           statistics.median(during_ms) / statistics.median(back_to_back_ms),
           max(during_ms) / statistics.median(idle_ms)))
    slowest = sorted(range(len(during)), key=lambda i: -during[i][0])[:3]
    print("pastes: the slowest during it began %s s into the large one" %
          ", ".join("%.1f (%.0f ms)" % (offsets[i], during_ms[i]) for i in slowest))
    print("pastes: not done %s; exit status %d" % (json.dumps(bad) if bad else "none", status))
    return not bad and status == 0


def start_seconds(exe, home):
    started = time.monotonic()
    proc = subprocess.Popen([exe], env={"HOME": home, "PATH": os.environ.get("PATH", "")},
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready = json.loads(proc.stdout.readline())
    took = time.monotonic() - started
    proc.terminate()
    proc.wait(40)
    if ready.get("error"):
        raise SystemExit("start failed: %s" % ready)
    return took


def start_run(exe, articles_mib):
    home = tempfile.mkdtemp(prefix="qv-kb-start-")
    start_seconds(exe, home)  # makes and migrates the database
    path = os.path.join(home, ".Quorvane", "kb.db")
    db = sqlite3.connect(path)
    db.execute("INSERT INTO knowledge_bases(id, name) VALUES ('kb_1', 'b')")
    body = "x" * (1 << 20)
    for i in range(articles_mib):
        db.execute("INSERT INTO articles(id, knowledge_base_id, title, content, status, feed_id, source_guid, "
                   "source_url) VALUES (?, 'kb_1', 't', ?, 'done', 'feed_1', ?, ?)",
                   ("art_%d" % i, body + str(i), "guid-%d" % i, "https://example.com/%d" % i))
    db.execute("PRAGMA user_version = 0")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    size = os.path.getsize(path)
    first = start_seconds(exe, home)
    later = [start_seconds(exe, home) for _ in range(3)]
    db = sqlite3.connect(path)
    started = time.monotonic()
    db.execute("SELECT id FROM articles WHERE source_guid LIKE '%@%' OR source_url LIKE '%@%'").fetchall()
    scan = time.monotonic() - started
    db.close()
    print("start: %d articles, %.0f MB; first start %.3f s (strips once), later starts %s s" %
          (articles_mib, size / 1e6, first, ", ".join("%.3f" % t for t in later)))
    print("start: the strip's query alone %.3f s; later start against first %.2f" %
          (scan, statistics.median(later) / first))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    exe = sys.argv[1]
    large_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    articles_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 510
    ok = pastes_run(exe, large_mib)
    start_run(exe, articles_mib)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
