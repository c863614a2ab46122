// The daemon serves the files it stored (avatars, covers, pasted images) from 127.0.0.1 at a port
// that changes at every start, so a stored address keeps the port of the run that made it. Every
// image of the interface that may come from the daemon goes through `daemonImage`.
import { useEffect } from "react";
import { create } from "zustand";
import { invoke } from "../bridge";
import { listenEvent } from "../events";

const DAEMON_ORIGIN = /^http:\/\/127\.0\.0\.1:\d+(?=[/?#]|$)/;

// The address on the daemon's current port; any other address, or no known port, as it stands.
export function withDaemonPort(address: string, port: number | null): string {
  if (port == null) return address;
  return address.replace(DAEMON_ORIGIN, `http://127.0.0.1:${port}`);
}

export function hasDaemonAddress(address: string): boolean {
  return DAEMON_ORIGIN.test(address);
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
      if (s.port != null) set({ port: s.port });
    });
    invoke("get_server_status").then(
      (s) => {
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
  useDaemonPortStore.setState({ port: null });
}
