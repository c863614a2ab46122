import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RefreshCycle } from "./refresh";

let visibility: DocumentVisibilityState = "visible";

function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  document.dispatchEvent(new Event("visibilitychange"));
}

// A read that answers `again` for each call in turn (false once the list runs out).
function reader(...answers: boolean[]) {
  const read = vi.fn(async () => answers.shift() ?? false);
  return read;
}

describe("the detail page's refresh cycle", () => {
  let cycle: RefreshCycle | null = null;
  beforeEach(() => {
    vi.useFakeTimers();
    visibility = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  });
  afterEach(() => cycle?.stop());

  it("reads again 10 s after each completed read while a result is moving, and stops when none is", async () => {
    const read = reader(true, true, false);
    cycle = new RefreshCycle(read);
    await cycle.now();
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(read).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(read).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(read).toHaveBeenCalledTimes(3);
  });

  it("drops the pending read while hidden and reads at once when shown again", async () => {
    const read = reader(true, true);
    cycle = new RefreshCycle(read);
    await cycle.now();
    await vi.advanceTimersByTimeAsync(5_000);
    setVisibility("hidden");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(read).toHaveBeenCalledTimes(1);
    setVisibility("visible");
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(2);
    // The cycle resumes from that read.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(read).toHaveBeenCalledTimes(3);
  });

  it("shows without a read when nothing was moving, and a read finishing while hidden schedules nothing", async () => {
    let finish: (again: boolean) => void = () => undefined;
    const read = vi.fn(() => new Promise<boolean>((resolve) => (finish = resolve)));
    cycle = new RefreshCycle(read);
    const first = cycle.now();
    setVisibility("hidden");
    finish(true);
    await first;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(read).toHaveBeenCalledTimes(1);
    setVisibility("visible");
    expect(read).toHaveBeenCalledTimes(2);
    finish(false);
    await vi.advanceTimersByTimeAsync(0);
    setVisibility("hidden");
    setVisibility("visible");
    expect(read).toHaveBeenCalledTimes(2);
  });

  it("takes a failed read for no, a read out of turn replaces the pending one, and stop ends it all", async () => {
    const read = vi.fn<() => Promise<boolean>>().mockRejectedValueOnce("boom").mockResolvedValue(true);
    cycle = new RefreshCycle(read);
    await cycle.now();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(read).toHaveBeenCalledTimes(1);
    await cycle.now();
    await vi.advanceTimersByTimeAsync(6_000);
    await cycle.now();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(read).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(read).toHaveBeenCalledTimes(4);
    cycle.stop();
    setVisibility("hidden");
    setVisibility("visible");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(read).toHaveBeenCalledTimes(4);
  });
});
