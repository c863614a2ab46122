import { vi } from "vitest";
import { RENDER_GUARD_MS, RENDER_POLL_MS, waitForRendered } from "./rendered";

const of = (source: string, html: string) => ({ source, html });

describe("waiting for the rendered HTML", () => {
  afterEach(() => vi.useRealTimers());

  it("gives none at once for blank Markdown and takes a ready render of the same text at once", async () => {
    const output = vi.fn(() => of("x", "<p>x</p>"));
    expect(await waitForRendered(" \n", output)).toBeNull();
    expect(output).not.toHaveBeenCalled();
    expect(await waitForRendered("x", output)).toBe("<p>x</p>");
  });

  it("passes over the render of an older text and waits for the text's own", async () => {
    vi.useFakeTimers();
    let now = of("# a", "<h1>a</h1>");
    const done = waitForRendered("# a b", () => now);
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS * 3);
    now = of("# a b", "<h1>a b</h1>");
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS);
    expect(await done).toBe("<h1>a b</h1>");
  });

  it("gives up after 60 polls", async () => {
    vi.useFakeTimers();
    let result: string | null | undefined;
    void waitForRendered("# a", () => of("# a", " ")).then((v) => (result = v));
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS * 59);
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS);
    expect(result).toBeNull();
  });

  it("the guard ends a wait whose polls are starved, taking a late render", async () => {
    vi.useFakeTimers();
    let now = of("", "");
    const spy = vi.spyOn(globalThis, "setInterval").mockImplementation(() => 0 as unknown as ReturnType<typeof setInterval>);
    const done = waitForRendered("# a", () => now);
    await vi.advanceTimersByTimeAsync(RENDER_GUARD_MS - 1);
    now = of("# a", "<h1>late</h1>");
    await vi.advanceTimersByTimeAsync(1);
    spy.mockRestore();
    expect(await done).toBe("<h1>late</h1>");
  });
});
