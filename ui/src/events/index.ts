import { emitRaw, listenRaw } from "../bridge";
import { eventSchemas, type EventName, type EventPayload } from "./table";

export { eventSchemas, type EventName, type EventPayload } from "./table";

type EmitArgs<E extends EventName> = undefined extends EventPayload<E> ? [payload?: EventPayload<E>] : [payload: EventPayload<E>];

// Sends to every window of the application.
export function emitEvent<E extends EventName>(event: E, ...rest: EmitArgs<E>): Promise<void> {
  return emitRaw(event, rest[0]);
}

// The returned function ends the subscription, also when called before the registration with the
// native side has completed.
export function listenEvent<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void {
  const schema = eventSchemas[event];
  let ended = false;
  let off: (() => void) | undefined;
  listenRaw(event, (payload) => {
    if (ended) return;
    const parsed = schema.safeParse(payload);
    if (!parsed.success) {
      console.warn("[events]", event, "payload 校验失败:", parsed.error.issues);
      return;
    }
    handler(parsed.data as EventPayload<E>);
  }).then(
    (unlisten) => {
      if (ended) unlisten();
      else off = unlisten;
    },
    (error) => console.warn("[events]", event, "订阅失败:", error),
  );
  return () => {
    ended = true;
    off?.();
    off = undefined;
  };
}
