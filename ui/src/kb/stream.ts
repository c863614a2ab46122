import { invoke, listenRaw } from "../bridge";
import { eventSchemas, type EventName, type EventPayload } from "../events";
import type { RebuildProgress } from "./schemas";

// Subscribes and resolves once the native side has the subscription, so no event sent after it
// can be missed. Payloads that break the event's schema are dropped.
async function listenReady<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) {
  const schema = eventSchemas[event];
  return listenRaw(event, (payload) => {
    const parsed = schema.safeParse(payload);
    if (parsed.success) handler(parsed.data as EventPayload<E>);
  });
}

export type GenerationKind = "assist" | "summary" | "title";

export interface GenerationHandlers {
  // The new piece and everything so far.
  onDelta?(piece: string, text: string): void;
  onError?(code: number, message: string): void;
  // The end; `error` is the failure that came before it, if any.
  onDone?(result: { text: string; error: { code: number; message: string } | null }): void;
}

export interface GenerationStream {
  taskId: string;
  // Stops listening; the generation itself runs on in the service.
  cancel(): void;
}

const streamCommand = {
  assist: "kb_stream_assist",
  summary: "kb_stream_summary",
  title: "kb_stream_title",
} as const;

type StreamEvent =
  | { kind: "delta"; taskId: string; text: string }
  | { kind: "error"; taskId: string; code: number; message: string }
  | { kind: "done"; taskId: string };

// Listens first, then starts the stream: its events can arrive before the command's reply, so
// they are kept until the task id is known and then handled in order.
export async function startGeneration(
  kind: GenerationKind,
  payload: unknown,
  handlers: GenerationHandlers,
): Promise<GenerationStream> {
  let taskId: string | null = null;
  let ended = false;
  let text = "";
  let error: { code: number; message: string } | null = null;
  const early: StreamEvent[] = [];
  const offs: Array<() => void> = [];
  const stop = () => {
    ended = true;
    for (const off of offs.splice(0)) off();
  };

  const handle = (e: StreamEvent) => {
    if (ended || e.taskId !== taskId) return;
    if (e.kind === "delta") {
      if (error) return;
      text += e.text;
      handlers.onDelta?.(e.text, text);
    } else if (e.kind === "error") {
      if (error) return;
      error = { code: e.code, message: e.message };
      handlers.onError?.(e.code, e.message);
    } else {
      stop();
      handlers.onDone?.({ text, error });
    }
  };
  const take = (e: StreamEvent) => (taskId === null ? early.push(e) : handle(e));

  try {
    offs.push(await listenReady("kb:generate:delta", (p) => take({ kind: "delta", ...p })));
    offs.push(await listenReady("kb:generate:error", (p) => take({ kind: "error", ...p })));
    offs.push(await listenReady("kb:generate:done", (p) => take({ kind: "done", ...p })));
    const id = await invoke(streamCommand[kind], { payload });
    if (typeof id !== "string") throw `${streamCommand[kind]} 返回数据格式错误`;
    taskId = id;
  } catch (e) {
    stop();
    throw e;
  }
  for (const e of early.splice(0)) handle(e);
  return { taskId, cancel: stop };
}

export interface RebuildHandlers {
  onProgress?(progress: RebuildProgress): void;
  onComplete?(progress: RebuildProgress): void;
  onError?(message: string): void;
}

// The listeners of the last refused start. A refusal usually means another rebuild runs, so they
// stay to report its end; the next start drops them, so refusals never pile up.
let leftover: (() => void) | null = null;

// Starts an index rebuild and follows it to its end. The returned function stops listening. A
// refused start rejects and keeps listening until a rebuild ends or another start begins.
export async function listenIndexRebuild(handlers: RebuildHandlers): Promise<() => void> {
  leftover?.();
  leftover = null;
  const offs: Array<() => void> = [];
  let ended = false;
  const stop = () => {
    ended = true;
    for (const off of offs.splice(0)) off();
    if (leftover === stop) leftover = null;
  };
  const fail = (message: string) => {
    if (ended) return;
    stop();
    handlers.onError?.(message);
  };
  try {
    offs.push(
      await listenReady("kb:rebuild:progress", (p) => {
        if (ended) return;
        if (p.type === "complete") {
          stop();
          handlers.onComplete?.(p);
        } else if (p.type === "error") {
          fail(p.message);
        } else {
          handlers.onProgress?.(p);
        }
      }),
    );
    offs.push(await listenReady("kb:rebuild:error", fail));
  } catch (e) {
    stop();
    throw e;
  }
  try {
    await invoke("kb_rebuild_indexes_stream");
  } catch (e) {
    if (!ended) leftover = stop;
    throw e;
  }
  return stop;
}
