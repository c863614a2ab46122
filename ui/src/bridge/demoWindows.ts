import type { MockBridge } from "./mock";

// In the browser-only mode every window holds its own demo world. The application sends its
// publish events and the sign-out to every window, and a publish task outlives the window that
// started it (the publish window closes itself right after the start). Here the main window stands
// in for the application: those events travel between the windows of the origin over one channel,
// and a child window's publish commands run in the main window's world while one is open.

export const CHANNEL_NAME = "quorvane.demo.windows";
export const FORWARDED = ["start_publish", "cancel_publish"];
export const PUBLISH_WINDOW = "publish-window";

const shared = (event: string) => event.startsWith("publish:") || event === "app:logout";

export interface ChannelLike {
  postMessage(message: unknown): void;
  addEventListener(type: "message", listener: (e: MessageEvent) => void): void;
  close(): void;
}

type Message =
  | { kind: "event"; event: string; payload: unknown }
  | { kind: "ping" }
  | { kind: "main"; id: string }
  | { kind: "gone"; id: string }
  | { kind: "call"; to: string; id: string; cmd: string; args: Record<string, unknown> }
  | { kind: "reply"; id: string; ok: boolean; value?: unknown; error?: string };

export interface LinkOptions {
  main: boolean;
  channel: ChannelLike;
  // How the main window opens the publish window; without it the demo's answer stays.
  openWindow?: (url: string, name: string) => Window | null;
}

export interface DemoWindowLink {
  // The main window says it is going away, and that it is back (a page restored from the cache).
  leave(): void;
  announce(): void;
  // A child window knows a main window to send its calls to.
  linked(): boolean;
  close(): void;
}

export function linkDemoWindows(bridge: MockBridge, { main, channel, openWindow }: LinkOptions): DemoWindowLink {
  const self = crypto.randomUUID();
  let mainId: string | null = null;
  const pending = new Map<string, { resolve(v: unknown): void; reject(e: string): void }>();
  const post = (m: Message) => channel.postMessage(m);

  const offEmit = bridge.onEmit((event, payload) => {
    if (shared(event)) post({ kind: "event", event, payload: payload ?? null });
  });

  const failPending = () => {
    for (const p of pending.values()) p.reject("主窗口已关闭");
    pending.clear();
  };

  channel.addEventListener("message", (e) => {
    const m = e.data as Message | null;
    switch (m?.kind) {
      case "event":
        if (typeof m.event === "string" && shared(m.event)) bridge.deliver(m.event, m.payload);
        break;
      case "ping":
        if (main) post({ kind: "main", id: self });
        break;
      case "main":
        // The first main window to answer keeps the calls, so a second one never runs them twice.
        if (!main && mainId === null) mainId = m.id;
        break;
      case "gone":
        if (m.id === mainId) {
          mainId = null;
          failPending();
        }
        break;
      case "call":
        if (main && m.to === self)
          bridge.invoke(m.cmd, m.args).then(
            (value) => post({ kind: "reply", id: m.id, ok: true, value }),
            (error: unknown) => post({ kind: "reply", id: m.id, ok: false, error: String(error) }),
          );
        break;
      case "reply": {
        const p = pending.get(m.id);
        if (!p) break;
        pending.delete(m.id);
        if (m.ok) p.resolve(m.value);
        else p.reject(m.error ?? "");
        break;
      }
    }
  });

  if (!main) {
    for (const cmd of FORWARDED) {
      const local = bridge.handlerOf(cmd);
      bridge.handle(cmd, (args) => {
        const to = mainId;
        if (to === null) {
          if (!local) throw `Command ${cmd} not found`;
          return local(args);
        }
        const id = crypto.randomUUID();
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          post({ kind: "call", to, id, cmd, args });
        });
      });
    }
  }

  if (main && openWindow) {
    let publishWindow: Window | null = null;
    bridge.handle("open_publish_window", (a) => {
      const contentId = a.contentId as number;
      const contentType = a.contentType as string;
      if (publishWindow && !publishWindow.closed) {
        publishWindow.focus();
        bridge.emit("publish:content-changed", { contentId, contentType });
        return null;
      }
      publishWindow = openWindow(
        `/${PUBLISH_WINDOW}?contentId=${contentId}&contentType=${encodeURIComponent(contentType)}`,
        PUBLISH_WINDOW,
      );
      if (!publishWindow) throw "窗口操作失败: 打开发布窗口失败: 浏览器拦截了新窗口";
      return null;
    });
  }

  post(main ? { kind: "main", id: self } : { kind: "ping" });

  return {
    leave() {
      if (main) post({ kind: "gone", id: self });
    },
    linked: () => mainId !== null,
    announce() {
      post(main ? { kind: "main", id: self } : { kind: "ping" });
    },
    close() {
      offEmit();
      failPending();
      channel.close();
    },
  };
}

// The link of this page, when the browser can carry it.
export function startDemoWindows(bridge: MockBridge, main: boolean): void {
  if (typeof BroadcastChannel === "undefined") return;
  const link = linkDemoWindows(bridge, {
    main,
    channel: new BroadcastChannel(CHANNEL_NAME),
    openWindow: (url, name) => window.open(url, name, "width=960,height=680"),
  });
  window.addEventListener("pagehide", () => link.leave());
  window.addEventListener("pageshow", (e) => e.persisted && link.announce());
}
