import { act, render, screen } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { installDemo } from "../bridge/demo";
import { eventSchemas, type EventName } from "../events";
import MainApp from "./MainApp";

const settle = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
const subscriptions = () =>
  (Object.keys(eventSchemas) as EventName[]).reduce(
    (n, e) => n + mockBridge.listenerCount(e),
    0,
  );

// Every page the frame's rail reaches.
const routes = [
  "/dashboard",
  "/content/articles",
  "/kb",
  "/kb/studio",
  "/publish",
  "/accounts/platforms",
  "/accounts/manage",
  "/accounts/plat-set",
  "/config/proxy",
  "/config/fingerprint-templates",
  "/settings",
  "/profile",
];

const shown = () => document.querySelector("main")?.textContent ?? "";

// Visits every page in turn, each until its content replaced the last one's.
async function visitAll() {
  const seen = new Set<string>();
  for (const path of routes) {
    const before = shown();
    mockBridge.emit("app:navigate", { path });
    await settle(30);
    for (let t = 0; shown() === before && t < 200; t++) await settle(50);
    seen.add(shown());
  }
  // What the last page subscribes to once it has settled.
  await settle(500);
  return seen.size;
}

// A page that is left must give back what it subscribed to, or a window open for a week keeps
// one more listener, and what its page held, per visit.
test("visiting every page again and again leaves the subscriptions where the first round left them", async () => {
  installDemo(mockBridge);
  const status = mockBridge.handlerOf("get_server_status")!;
  mockBridge.handle("get_server_status", (a) => ({
    ...(status(a) as object),
    logged_in: true,
  }));
  const { unmount } = render(<MainApp />);
  await screen.findByText("最近动态", undefined, { timeout: 10_000 });
  // Every page showed its own content.
  expect(await visitAll()).toBe(routes.length);
  const level = subscriptions();
  expect(level).toBeGreaterThan(0);
  for (let round = 0; round < 3; round++) await visitAll();
  expect(subscriptions()).toBe(level);
  unmount();
}, 90_000);
