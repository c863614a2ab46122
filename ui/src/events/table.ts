import { z } from "zod";

const taskId = z.object({ taskId: z.string() });
const optionalText = z.string().nullish();
const anyJson = z.unknown();

// Every event that windows exchange, with the shape of its payload. The typed functions send and
// receive only these names.
export const eventSchemas = {
  "app:logout": z.undefined().or(z.null()),
  "app:theme-changed": z.object({ theme: z.enum(["light", "dark", "system"]) }),
  "app:navigate": z.object({ path: z.string().min(1) }),
  "publish:connected": taskId,
  "publish:cancelled": taskId,
  "publish:queue-started": taskId,
  "publish:event": z.object({
    id: z.unknown().optional(),
    event_type: z.string(),
    data: anyJson.optional(),
    timestamp: z.number(),
    msg: optionalText,
  }),
  "publish:finished": z.object({ taskId: z.string(), data: anyJson }),
  "publish:error": z.object({ taskId: z.string(), message: z.string() }),
  "publish:queued": z.object({ taskId: z.string(), queuePosition: z.number() }),
  "publish:task-created": z.object({
    taskId: z.string(),
    contentId: z.number(),
    contentType: z.string(),
    accountCount: z.number(),
    accountNames: z.array(z.string()),
  }),
  "publish:content-changed": z.object({ contentId: z.number(), contentType: z.string() }),
  "content:created": z.object({ type: z.string() }),
  "content:updated": z.object({ id: z.number(), type: z.string() }),
  "content:deleted": z.object({ id: z.number() }),
  "notification:new": anyJson,
  "daemon:state-changed": z.object({
    logged_in: z.boolean(),
    port: z.number().nullable(),
    chrome: optionalText,
    edge: optionalText,
  }),
  "daemon:error": z.object({ message: z.string() }),
  "kb:state-changed": z.object({ ready: z.boolean(), port: z.number().nullable() }),
  "kb:error": z.object({ message: z.string() }),
  "kb:fatal-error": z.object({ message: z.string() }),
  "kb:generate:delta": z.object({ taskId: z.string(), text: z.string() }),
  "kb:generate:error": z.object({ taskId: z.string(), code: z.number(), message: z.string() }),
  "kb:generate:done": taskId,
  "kb:rebuild:progress": z.object({ type: z.string(), current: z.number(), total: z.number(), message: z.string() }),
  "kb:rebuild:error": z.string(),
} as const;

export type EventName = keyof typeof eventSchemas;
export type EventPayload<E extends EventName> = z.infer<(typeof eventSchemas)[E]>;
