// The lowest layer of the bridge to the native application. The native side registers a WebKit
// script-message handler named "quorvane" (with reply); every call carries {cmd, args, key}, where
// key is the marker only the top frame gets, and always resolves with {ok, json} or {ok, error}.
// The result comes as JSON text: an object handed across the script-message reply loses the order
// of its keys, JSON.parse keeps the order the native side wrote them in.
// Events arrive through
// window.__QUORVANE__.deliver, called by the native side for events this page listens to; the
// native side also calls window.__QUORVANE__.unsavedEdits, when the page has set it.

export type Reply = { ok: true; json: string } | { ok: false; error: unknown };

export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
  id: number;
}

type Handler = (message: EventMessage) => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __QUORVANE__?: { deliver(event: string, payload: unknown, id: number): void; unsavedEdits?: () => boolean };
    // Set by the native side in the top frame only; calls without it are refused.
    __QUORVANE_IPC__?: { key: string };
  }
}

function handler(): MessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.quorvane;
}

export function hasNativeBridge(): boolean {
  return handler() !== undefined;
}

function errorText(error: unknown): string {
  return typeof error === "string" ? error : JSON.stringify(error);
}

export async function nativeInvoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw "native bridge unavailable";
  const reply = (await h.postMessage({ cmd, args, key: window.__QUORVANE_IPC__?.key })) as Reply;
  if (reply.ok) return JSON.parse(reply.json) as T;
  throw errorText(reply.error);
}

const listeners = new Map<number, Handler>();
let nextHandlerId = 1;

function installDelivery(): void {
  if (window.__QUORVANE__) return;
  window.__QUORVANE__ = {
    deliver(event, payload, id) {
      listeners.get(id)?.({ event, payload, id });
    },
  };
}

// What the native side calls to learn whether the page holds edits that leaving it would lose; null
// takes it back.
export function answerUnsavedEdits(check: (() => boolean) | null): void {
  if (typeof window === "undefined") return;
  installDelivery();
  window.__QUORVANE__!.unsavedEdits = check ?? undefined;
}

// Registers with the native event bus; the returned function unregisters.
export async function nativeListen<T = unknown>(
  event: string,
  onEvent: (message: EventMessage<T>) => void,
): Promise<() => Promise<void>> {
  installDelivery();
  const id = nextHandlerId++;
  listeners.set(id, onEvent as Handler);
  try {
    await nativeInvoke("plugin:event|listen", { event, handler: id });
  } catch (error) {
    listeners.delete(id);
    throw error;
  }
  return async () => {
    if (!listeners.delete(id)) return;
    await nativeInvoke("plugin:event|unlisten", { event, eventId: id });
  };
}

export async function nativeEmit(event: string, payload?: unknown): Promise<void> {
  await nativeInvoke("plugin:event|emit", { event, payload });
}

export async function nativeEmitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await nativeInvoke("plugin:event|emit_to", { target, event, payload });
}
