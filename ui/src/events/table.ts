import { z } from "zod";

const taskId = z.object({ taskId: z.string() });
const optionalText = z.string().nullish();
const anyJson = z.unknown();

export const sidecarVersions = z.object({ server: z.string().nullable(), kb: z.string().nullable() });
export const componentStatus = z.object({
  name: z.string(),
  current_version: z.string().nullable(),
  latest_version: z.string().nullable(),
  update_available: z.boolean(),
  min_app_satisfied: z.boolean(),
  notes: z.string().nullable(),
  error: z.string().nullable(),
});
export const installReport = z.object({
  installed: z.array(z.object({ name: z.string(), from: z.string().nullable(), to: z.string() })),
  failed: z.array(z.object({ name: z.string(), error: z.string() })),
});
export const downloadProgress = z.object({
  name: z.string(),
  downloaded: z.number(),
  total: z.number().nullable(),
  percent: z.number(),
});
const updateInfo = z.object({
  version: z.string(),
  notes: z.string(),
  pub_date: z.string(),
  signature: z.string(),
  url: z.string(),
});
export const updateStatus = z.object({
  available: z.boolean(),
  current_version: z.string(),
  latest_version: z.string().nullable(),
  update_info: updateInfo.nullable(),
  checking: z.boolean(),
  downloading: z.boolean(),
  download_progress: z.number(),
  error: z.string().nullable(),
});
export const pandocStatus = z.object({ installed: z.boolean(), path: z.string().nullable(), supported: z.boolean() });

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
  // "restartable" comes with the report of a sidecar that ended by itself: true offers to start it again.
  "daemon:error": z.object({ message: z.string(), restartable: z.boolean().optional() }),
  "sidecar-update-progress": downloadProgress,
  "sidecar-update-installed": installReport,
  "update-status": updateStatus,
  "update-available": updateStatus,
  "update-error": updateStatus,
  "update-download-failed": updateStatus,
  "update-download-started": z.undefined().or(z.null()),
  "update-download-progress": z.number(),
  "update-download-finished": z.undefined().or(z.null()),
  "update-installed": z.undefined().or(z.null()),
  "pandoc-install-progress": downloadProgress,
  "pandoc-install-done": pandocStatus,
  "kb:state-changed": z.object({ ready: z.boolean(), port: z.number().nullable() }),
  "kb:error": z.object({ message: z.string(), restartable: z.boolean().optional() }),
  "kb:fatal-error": z.object({ message: z.string() }),
  "kb:generate:delta": z.object({ taskId: z.string(), text: z.string() }),
  "kb:generate:error": z.object({ taskId: z.string(), code: z.number(), message: z.string() }),
  "kb:generate:done": taskId,
  "kb:rebuild:progress": z.object({ type: z.string(), current: z.number(), total: z.number(), message: z.string() }),
  "kb:rebuild:error": z.string(),
} as const;

export type EventName = keyof typeof eventSchemas;
export type EventPayload<E extends EventName> = z.infer<(typeof eventSchemas)[E]>;
