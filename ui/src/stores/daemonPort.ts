// The daemon serves the files it stored (avatars, covers, pasted images) from 127.0.0.1 at a port
// that changes at every start, so a stored address keeps the port of the run that made it. Every
// image of the interface that may come from the daemon goes through `daemonImage`.
import { useEffect } from "react";
import { create } from "zustand";
import { invoke } from "../bridge";
import { listenEvent } from "../events";

const LOOPBACK_ORIGIN = /^http:\/\/127\.0\.0\.1:(\d+)(?=[/?#]|$)/;
// Where the daemon serves the files it stored.
const DAEMON_FILES_PATH = "/files/";

// Ports the daemon has had, newest last, so that its addresses of earlier runs are known by their
// port whatever path it serves them under; other local servers (an image host's upload server)
// never had one of them.
const PORTS_KEY = "quorvane-daemon-ports";
const PORTS_KEPT = 64;

function pastPorts(): number[] {
  try {
    const stored: unknown = JSON.parse(localStorage.getItem(PORTS_KEY) ?? "[]");
    return Array.isArray(stored) ? stored.filter((p): p is number => Number.isInteger(p)) : [];
  } catch {
    return [];
  }
}

// Read from storage once per window, as every image shown asks, and again once another window
// changed it: a window that does not follow the port learns the ones the others heard.
let knownPorts: number[] | null = null;
window.addEventListener("storage", (e) => {
  if (e.key === PORTS_KEY || e.key === null) knownPorts = null;
});

export function rememberDaemonPort(port: number): void {
  // Read again: other windows remember ports too.
  const ports = pastPorts().filter((p) => p !== port);
  ports.push(port);
  knownPorts = ports.slice(-PORTS_KEPT);
  try {
    localStorage.setItem(PORTS_KEY, JSON.stringify(knownPorts));
  } catch {
    // A full or missing storage only loses the memory of earlier ports.
  }
}

// An address of a file the daemon serves: on 127.0.0.1, under the daemon's file path or on a port
// the daemon has had.
export function isDaemonAddress(address: string): boolean {
  const m = LOOPBACK_ORIGIN.exec(address);
  if (!m) return false;
  knownPorts ??= pastPorts();
  return address.startsWith(DAEMON_FILES_PATH, m[0].length) || knownPorts.includes(Number(m[1]));
}

// A daemon address on the daemon's current port; any other address, or no known port, as it stands.
export function withDaemonPort(address: string, port: number | null): string {
  if (port == null || !isDaemonAddress(address)) return address;
  return address.replace(LOOPBACK_ORIGIN, `http://127.0.0.1:${port}`);
}

// What an `img` shows for a stored image: daemon addresses on the current port, other web and data
// addresses as they are, local files through the asset scheme.
export function daemonImage(image: string | null | undefined, port: number | null): string | null {
  if (!image) return null;
  if (/^https?:\/\//.test(image)) return withDaemonPort(image, port);
  if (image.startsWith("data:")) return image;
  return `asset://localhost/${encodeURIComponent(image)}`;
}

interface DaemonPortState {
  port: number | null;
  follow(): void;
}

let following = false;

// Follows the port in every window: asked once, then taken from each state change that carries one.
export const useDaemonPortStore = create<DaemonPortState>()((set) => ({
  port: null,
  follow() {
    if (following) return;
    following = true;
    // A status read before the daemon's latest state change may answer after it; the event holds.
    let heard = false;
    listenEvent("daemon:state-changed", (s) => {
      heard = true;
      if (s.port != null) {
        rememberDaemonPort(s.port);
        set({ port: s.port });
      }
    });
    invoke("get_server_status").then(
      (s) => {
        if (s.port != null) rememberDaemonPort(s.port);
        if (!heard && s.port != null) set({ port: s.port });
      },
      () => undefined,
    );
  },
}));

// The daemon's current port; null until it is known.
export function useDaemonPort(): number | null {
  const port = useDaemonPortStore((s) => s.port);
  useEffect(() => useDaemonPortStore.getState().follow(), []);
  return port;
}

export function useDaemonImage(image: string | null | undefined): string | null {
  return daemonImage(image, useDaemonPort());
}

// Tests start each case with a store that has not asked yet.
export function resetDaemonPortForTests(): void {
  following = false;
  knownPorts = null;
  localStorage.removeItem(PORTS_KEY);
  useDaemonPortStore.setState({ port: null });
}
