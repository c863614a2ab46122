#!/usr/bin/env python3
"""Reliability run of the knowledge-base service, by hand (not part of the tests).

    bench/kb_reliability.py build/ci/bin/quorvane_kb [seconds] [clients]

1. Load: `clients` threads (16) for `seconds` (60) mix imports, searches, article lists and
   configuration reads against one service with the mock provider. Prints requests per second and
   the errors by kind (none allowed), then checks PRAGMA integrity_check.
2. Crash: imports run while the service is killed with SIGKILL; after a restart the database must be
   sound, every import answered 200 must be there, done and searchable, and no article may stay
   "processing".
Exit status 0 when every check holds.
"""
import http.client
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

WORDS = "river stone light market signal garden letter engine harbour lantern meadow copper".split()


def text(rng, n=600):
    out = []
    while sum(len(w) + 1 for w in out) < n:
        out.append(rng.choice(WORDS) + ("." if rng.random() < 0.1 else ""))
    return " ".join(out) + " " + str(rng.random())


class Service:
    def __init__(self, exe, home):
        self.proc = subprocess.Popen([exe], env={"HOME": home, "PATH": os.environ.get("PATH", "")},
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = json.loads(self.proc.stdout.readline())
        if ready.get("error"):
            raise SystemExit("start failed: %s" % ready)
        self.port, self.token = ready["port"], ready["auth"]

    def client(self):
        return Client(self.port, self.token)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.proc.wait(40)


class Client:
    def __init__(self, port, token):
        self.port, self.token = port, token
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body)
        headers = {"Authorization": self.token, "Content-Type": "application/json"}
        try:
            self.conn.request(method, path, data, headers)
            reply = self.conn.getresponse()
            raw = reply.read()
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            raise
        if reply.status != 200:
            return {"code": -reply.status, "msg": raw[:200].decode("utf-8", "replace")}
        return json.loads(raw)


def prepare(svc):
    c = svc.client()
    assert c.call("POST", "/api/v1/config/master-key", {"key": "reliability master key"})["code"] == 200
    assert c.call("POST", "/api/v1/config/llm", {"provider": "mock", "model": "m", "embed_model": "e"})["code"] == 200
    return c.call("POST", "/api/v1/knowledge-bases", {"name": "reliability"})["data"]["id"]


def integrity(home):
    db = sqlite3.connect(os.path.join(home, ".Quorvane", "kb.db"))
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


def load_run(exe, seconds, clients):
    home = tempfile.mkdtemp(prefix="qv-kb-reliability-")
    svc = Service(exe, home)
    kb = prepare(svc)
    counts, errors, lock = {}, {}, threading.Lock()
    stop_at = time.monotonic() + seconds

    def worker(seed):
        rng = random.Random(seed)
        c = svc.client()
        while time.monotonic() < stop_at:
            kind = rng.choice(["import", "search", "search", "list", "config"])
            try:
                if kind == "import":
                    r = c.call("POST", "/api/v1/knowledge-bases/%s/articles" % kb, {"content": text(rng)})
                elif kind == "search":
                    r = c.call("POST", "/api/v1/knowledge-bases/%s/search" % kb,
                               {"query": " ".join(rng.sample(WORDS, 3)), "top_k": 5})
                elif kind == "list":
                    r = c.call("GET", "/api/v1/knowledge-bases/%s/articles?size=10&current=1" % kb)
                else:
                    r = c.call("GET", "/api/v1/config/llm/latest")
                bad = r.get("code") != 200
            except Exception as e:  # a lost reply counts as an error of its kind
                r, bad = {"msg": repr(e)}, True
            with lock:
                counts[kind] = counts.get(kind, 0) + 1
                if bad:
                    key = "%s: %s" % (kind, str(r.get("msg"))[:80])
                    errors[key] = errors.get(key, 0) + 1

    started = time.monotonic()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    status = svc.stop()
    total = sum(counts.values())
    check = integrity(home)
    print("load: %d clients, %.0f s, %d requests, %.0f requests/s %s" %
          (clients, elapsed, total, total / elapsed, json.dumps(counts, sort_keys=True)))
    print("load: errors %s; integrity_check %s; exit status %d" % (json.dumps(errors) if errors else "none", check, status))
    return not errors and check == "ok" and status == 0


def crash_run(exe):
    home = tempfile.mkdtemp(prefix="qv-kb-crash-")
    svc = Service(exe, home)
    kb = prepare(svc)
    answered, lock, running = [], threading.Lock(), [True]

    def importer(seed):
        rng = random.Random(1000 + seed)
        c = svc.client()
        while running[0]:
            content = text(rng, 4000)
            try:
                r = c.call("POST", "/api/v1/knowledge-bases/%s/articles" % kb, {"content": content})
            except Exception:
                return  # the service is gone
            if r.get("code") == 200:
                with lock:
                    answered.append((r["data"]["id"], content))

    threads = [threading.Thread(target=importer, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    time.sleep(3)
    svc.proc.send_signal(signal.SIGKILL)
    svc.proc.wait()
    running[0] = False
    for t in threads:
        t.join()
    check = integrity(home)

    svc = Service(exe, home)
    c = svc.client()
    # Each run starts without the master key, as after any restart.
    assert c.call("POST", "/api/v1/config/master-key", {"key": "reliability master key"})["code"] == 200
    missing, not_found = [], []
    for aid, content in answered:
        r = c.call("GET", "/api/v1/knowledge-bases/%s/articles/%s" % (kb, aid))
        if r.get("code") != 200 or r["data"]["status"] != "done":
            missing.append(aid)
            continue
        # The mock embeds a text as a function of the text: a chunk's own text finds it at distance 0.
        chunks = c.call("GET", "/api/v1/knowledge-bases/%s/articles/%s/chunks" % (kb, aid))["data"] or []
        query = chunks[0]["content"] if chunks else content
        hits = c.call("POST", "/api/v1/knowledge-bases/%s/search" % kb, {"query": query, "top_k": 5})
        if aid not in {h["article_id"] for h in hits.get("data") or []}:
            not_found.append(aid)
    listed_reply = c.call("GET", "/api/v1/knowledge-bases/%s/articles?size=100000&current=1" % kb)
    listed = listed_reply.get("data") or {"total": 0, "list": None, "error": listed_reply}
    processing = [a["id"] for a in (listed["list"] or []) if a["status"] == "processing"]
    status = svc.stop()
    print("crash: %d imports answered 200 before SIGKILL, %d articles stored; integrity_check %s" %
          (len(answered), listed["total"], check))
    print("crash: missing or not done %d, not found by search %d, still processing %d; exit status %d" %
          (len(missing), len(not_found), len(processing), status))
    return check == "ok" and not missing and not not_found and not processing and status == 0


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/ci/bin/quorvane_kb"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    ok = load_run(exe, seconds, clients)
    ok = crash_run(exe) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
