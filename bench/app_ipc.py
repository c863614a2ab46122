#!/usr/bin/env python3
"""Round trip of IPC invokes and the rate of events delivered to a page, measured in the real
application (an automation build) driven by WebKitWebDriver. Run it under a display, for example:

    xvfb-run -a dbus-run-session -- bench/app_ipc.py build/ci/bin/quorvane
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, binary, home):
        self.port = free_port()
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                   XDG_CACHE_HOME=home + "/.cache")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                self.call("GET", "/status")
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        self.call("POST", f"/session/{self.session}/timeouts", {"script": 60000})

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=90) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def run(self, script):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": []})

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        except RuntimeError:
            pass  # the session ends with the application's window
        finally:
            self.proc.terminate()
            self.proc.wait(10)


WAIT_READY = """
const done = arguments[arguments.length - 1];
const t0 = Date.now();
(function poll() {
  if (window.webkit && window.webkit.messageHandlers.quorvane && document.readyState === 'complete') done(true);
  else if (Date.now() - t0 > 20000) done(false); else setTimeout(poll, 50);
})();
"""

ROUND_TRIP = """
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.quorvane, key = window.__QUORVANE_IPC__.key;
(async () => {
  for (let i = 0; i < 50; i++) await h.postMessage({cmd: 'qv_test_echo', args: {i}, key});
  const times = [];
  for (let i = 0; i < 1000; i++) {
    const t = performance.now();
    const r = await h.postMessage({cmd: 'qv_test_echo', args: {i}, key});
    times.push(performance.now() - t);
    if (!r.ok) { done({error: r.error}); return; }
  }
  // The page clock is coarse (about 1 ms), so the spread is also taken over groups of 10 calls.
  const groups = [];
  for (let g = 0; g < 200; g++) {
    const t = performance.now();
    for (let i = 0; i < 10; i++) await h.postMessage({cmd: 'qv_test_echo', args: {i}, key});
    groups.push((performance.now() - t) / 10);
  }
  times.sort((a, b) => a - b);
  groups.sort((a, b) => a - b);
  done({median: times[500], p99: times[989], total: times.reduce((a, b) => a + b, 0),
        groupMedian: groups[100], groupP99: groups[197]});
})();
"""

EVENT_RATE = """
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.quorvane, key = window.__QUORVANE_IPC__.key;
const count = 20000;
let seen = 0, first = 0;
const previous = window.__QUORVANE__;
window.__QUORVANE__ = {deliver(event, payload, id) {
  if (event !== 'bench:tick') { if (previous) previous.deliver(event, payload, id); return; }
  if (seen === 0) first = performance.now();
  if (++seen === count) done({events: seen, ms: performance.now() - start});
}};
let start = 0;
(async () => {
  await h.postMessage({cmd: 'plugin:event|listen', args: {event: 'bench:tick', handler: 990001}, key});
  start = performance.now();
  await h.postMessage({cmd: 'qv_test_emit_burst', args: {event: 'bench:tick', count}, key});
})();
"""


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/ci/bin/quorvane")
    home = tempfile.mkdtemp(prefix="qv-bench-")
    driver = None
    try:
        driver = Driver(binary, home)
        if not driver.run(WAIT_READY):
            sys.exit("the main window did not load")
        rt = driver.run(ROUND_TRIP)
        if "error" in rt:
            sys.exit(rt["error"])
        print(f"invoke round trip (1,000 calls): median {rt['median']:.3f} ms, p99 {rt['p99']:.3f} ms, "
              f"mean {rt['total'] / 1000:.3f} ms")
        print(f"  per call in groups of 10: median {rt['groupMedian']:.3f} ms, p99 {rt['groupP99']:.3f} ms")
        ev = driver.run(EVENT_RATE)
        print(f"events to one page: {ev['events']} in {ev['ms']:.0f} ms = {ev['events'] / ev['ms'] * 1000:,.0f} events/s")
    finally:
        if driver:
            driver.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
