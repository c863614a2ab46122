import { useCallback, useEffect, useRef } from "react";
import { REFRESH_MS } from "../recordInfo";

// Reads again `ms` after each completed read while the last read asked for it and the page is
// visible. Hiding the page drops the pending read; showing it again reads at once.
export class RefreshCycle {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight = false;
  private again = false;
  private stopped = false;

  constructor(
    // Resolves to whether another read is wanted; a rejection counts as no.
    private readonly read: () => Promise<boolean>,
    private readonly ms = REFRESH_MS,
    private readonly doc: Document = document,
  ) {
    doc.addEventListener("visibilitychange", this.onVisibility);
  }

  private visible(): boolean {
    return this.doc.visibilityState !== "hidden";
  }

  private clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private readonly onVisibility = () => {
    if (!this.visible()) this.clear();
    else if (this.again && this.timer === null && !this.inFlight) void this.now();
  };

  // A read out of turn (opening, after an action) replaces the pending one.
  async now(): Promise<void> {
    if (this.stopped) return;
    this.clear();
    this.inFlight = true;
    let again = false;
    try {
      again = await this.read();
    } catch {
      again = false;
    }
    this.inFlight = false;
    if (this.stopped) return;
    this.again = again;
    this.clear();
    if (again && this.visible()) this.timer = setTimeout(() => void this.now(), this.ms);
  }

  stop(): void {
    this.stopped = true;
    this.clear();
    this.doc.removeEventListener("visibilitychange", this.onVisibility);
  }
}

// One cycle per `key` for the life of the component; `read` may change between renders. The
// returned function reads at once (after an action).
export function useRefreshCycle(read: () => Promise<boolean>, key: unknown): () => Promise<void> {
  const latest = useRef(read);
  latest.current = read;
  const cycle = useRef<RefreshCycle | null>(null);
  useEffect(() => {
    const c = new RefreshCycle(() => latest.current());
    cycle.current = c;
    void c.now();
    return () => {
      c.stop();
      if (cycle.current === c) cycle.current = null;
    };
  }, [key]);
  return useCallback(async () => {
    await cycle.current?.now();
  }, []);
}
