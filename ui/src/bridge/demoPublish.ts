import type { Account } from "./commands";
import type { DemoAccounts } from "./demoAccounts";
import type { MockBridge } from "./mock";

// The publishing side of the demo world: one task streams at a time and up to five wait, each
// account takes two steps and then succeeds, or fails when its remark holds "fail"; every task
// leaves a publish record with one result per account, which the records pages and the dashboard
// read. The pause between blocks is `step_ms` of local storage key STEP_KEY (300 ms by default).

export const STEP_KEY = "quorvane.demo.step_ms";
export const HANDOVER_MS = 2000;
export const QUEUE_MAX = 5;

type Json = Record<string, unknown>;

interface PostAccount {
  id: number;
  platName: string;
  settings: unknown;
}

interface Task {
  taskId: string;
  contentType: string;
  contentId: number;
  accounts: PostAccount[];
}

export interface DemoPublishWorld extends DemoAccounts {
  articleCount(): number;
}

const CONTENT_TYPES: Record<string, number> = { article: 1, graphText: 2, video: 3 };

function stepMs(): number {
  try {
    const v = Number(globalThis.localStorage?.getItem(STEP_KEY));
    return Number.isFinite(v) && v >= 0 && globalThis.localStorage?.getItem(STEP_KEY) !== null ? v : 300;
  } catch {
    return 300;
  }
}

const stamp = (d = new Date()) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")} ` +
  `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}:${String(d.getSeconds()).padStart(2, "0")}`;

const INFO_KEYS = [
  "id", "created_at", "updated_at", "publish_type", "publish_record_id", "account_id", "plat_feature",
  "canonical_work_id", "canonical_url", "identity_status", "identity_source", "identity_confidence",
  "identity_attempts", "identity_last_error_code", "identity_last_error", "identity_next_retry_at",
  "identity_confirmed_at", "metrics_status", "metrics_attempts", "metrics_last_error_code", "metrics_last_error",
  "metrics_last_synced_at", "metrics_next_retry_at", "metrics_source", "metrics_schema_version",
  "metrics_initialized", "content_fingerprint", "scheduled_at", "publish_started_at", "publish_finished_at",
  "publish_attempt_id", "sync_managed", "version", "link", "read_num", "comment_num", "share_num", "collect_num",
  "like_num", "since", "success", "setting", "reason", "account",
];

// As the application writes a result: every key, null where there is no value.
const written = (info: Json): Json => Object.fromEntries(INFO_KEYS.map((k) => [k, info[k] ?? null]));

const RECORD_KEYS = ["id", "created_at", "updated_at", "content_id", "publish_type", "status", "since"];
const writtenRecord = (r: Json): Json => Object.fromEntries(RECORD_KEYS.map((k) => [k, r[k] ?? null]));

export function installPublishDemo(bridge: MockBridge, world: DemoPublishWorld): { signOut(): void } {
  const records: Json[] = [];
  const infos: Json[] = [];
  let nextRecord = 1;
  let nextInfo = 1;
  let running: { task: Task; timers: ReturnType<typeof setTimeout>[]; recordId: number } | null = null;
  let handover: ReturnType<typeof setTimeout> | null = null;
  let queue: Task[] = [];

  const accountOf = (id: number): Account | undefined => world.accounts().find((a) => a.id === id);
  const platformOf = (a: Account | undefined) => world.platforms().find((p) => p.id === a?.platform_id);
  const accountJson = (a: Account | undefined): Json | null => {
    if (!a) return null;
    const p = platformOf(a);
    return {
      id: a.id,
      name: a.name ?? null,
      avatar: a.avatar ?? null,
      platform_id: a.platform_id ?? null,
      platform: p ? { id: p.id, name: p.name, plat_type: p.plat_type, icon: p.icon, status: p.status } : null,
    };
  };

  // One earlier publish, so the pages have something to show before the first task.
  const seed = () => {
    const at = "2024-06-03 09:30:00";
    const rid = nextRecord++;
    records.push({ id: rid, created_at: at, updated_at: "2024-06-03 09:31:12", content_id: 1, publish_type: 1, status: 4, since: "1m12s" });
    const a = accountOf(1);
    infos.push({
      id: nextInfo++, created_at: at, updated_at: at, publish_type: 1, publish_record_id: rid, account_id: 1,
      plat_feature: platformOf(a)?.plat_type ?? "wechat", canonical_work_id: "w-1001",
      canonical_url: "https://wechat.example/p/1001", identity_status: "CONFIRMED", identity_source: "list",
      identity_confidence: 95, identity_attempts: 1, identity_confirmed_at: at, metrics_status: "FRESH",
      metrics_attempts: 3, metrics_last_synced_at: "2024-06-04 08:00:00", metrics_initialized: true,
      publish_started_at: at, publish_finished_at: "2024-06-03 09:31:12", sync_managed: true, version: 3,
      link: "https://wechat.example/p/1001", read_num: 1280, comment_num: 12, share_num: 8, collect_num: 30,
      like_num: 96, since: "1m12s", success: true, setting: null, reason: "", account: accountJson(a),
    });
  };
  seed();

  const emit = (event: string, payload: unknown) => bridge.emit(event, payload);
  const block = (event_type: string, data: Json) =>
    emit("publish:event", {
      id: typeof data.id === "number" ? data.id : null,
      event_type,
      data,
      timestamp: Date.now(),
      msg: typeof data.msg === "string" ? data.msg : null,
    });

  const finishRecord = (recordId: number, results: boolean[], reasons: string[], since: string) => {
    const r = records.find((x) => x.id === recordId);
    const ok = results.filter(Boolean).length;
    if (r) Object.assign(r, { status: ok === results.length ? 4 : ok === 0 ? 2 : 3, since, updated_at: stamp() });
    infos
      .filter((i) => i.publish_record_id === recordId)
      .forEach((info, idx) => {
        const success = results[idx] ?? false;
        Object.assign(info, {
          success,
          reason: reasons[idx] ?? "",
          since,
          publish_finished_at: stamp(),
          updated_at: stamp(),
          sync_managed: success,
          link: success ? `https://${String(info.plat_feature)}.example/p/${String(info.id)}` : "",
          identity_status: success ? "PENDING" : "UNSUPPORTED",
          metrics_status: success ? "WAITING_ID" : "UNSUPPORTED",
          metrics_initialized: false,
          identity_attempts: 0,
          metrics_attempts: 0,
        });
      });
  };

  const startNext = () => {
    handover = setTimeout(() => {
      handover = null;
      const next = queue.shift();
      if (!next) return;
      emit("publish:queue-started", { taskId: next.taskId });
      run(next);
    }, HANDOVER_MS);
  };

  const run = (task: Task) => {
    const at = stamp();
    const recordId = nextRecord++;
    records.unshift({ id: recordId, created_at: at, updated_at: at, content_id: task.contentId, publish_type: CONTENT_TYPES[task.contentType] ?? 0, status: 1, since: "0m0s" });
    for (const t of task.accounts) {
      const a = accountOf(t.id);
      infos.push({
        id: nextInfo++, created_at: at, updated_at: at, publish_type: CONTENT_TYPES[task.contentType] ?? 0,
        publish_record_id: recordId, account_id: t.id, plat_feature: platformOf(a)?.plat_type ?? "",
        publish_started_at: at, publish_attempt_id: `attempt-${recordId}-${t.id}`, scheduled_at: "", version: 1,
        setting: t.settings, account: accountJson(a),
      });
    }
    const started = Date.now();
    const timers: ReturnType<typeof setTimeout>[] = [];
    running = { task, timers, recordId };
    const results: boolean[] = [];
    const reasons: string[] = [];
    // The script of blocks, each after one step.
    const script: (() => void)[] = [() => emit("publish:connected", { taskId: task.taskId })];
    for (const t of task.accounts) {
      const a = accountOf(t.id);
      const label = t.platName || a?.name || "账号";
      script.push(() => block("info", { msg: `${label}：正在启动浏览器`, id: t.id }));
      script.push(() => block("info", { msg: `${label}：正在填写内容`, id: t.id }));
      script.push(() => {
        const reason = !a ? "账号不存在" : (a.remark ?? "").includes("fail") ? "平台返回错误" : "";
        if (reason) block("error", { msg: `${label}：发布失败，${reason}`, id: t.id });
        else block("success", { msg: `${label}：发布成功`, id: t.id });
        results.push(reason === "");
        reasons.push(reason);
      });
    }
    script.push(() => {
      const secs = Math.round((Date.now() - started) / 1000);
      const since = `${Math.floor(secs / 60)}m${secs % 60}s`;
      finishRecord(recordId, results, reasons, since);
      const ok = results.filter(Boolean).length;
      const data = { msg: `发布完成：成功 ${ok}，失败 ${results.length - ok}`, res: results };
      block("finish", data);
      emit("publish:finished", { taskId: task.taskId, data });
      running = null;
      startNext();
    });
    const step = stepMs();
    script.forEach((fn, i) => timers.push(setTimeout(fn, i === 0 ? 0 : step * i)));
  };

  const stopRunning = (reason: string) => {
    if (!running) return null;
    const { task, timers, recordId } = running;
    timers.forEach(clearTimeout);
    running = null;
    const n = task.accounts.length;
    finishRecord(recordId, Array(n).fill(false), Array(n).fill(reason), "0m0s");
    return task.taskId;
  };

  const fail = (text: string): never => {
    throw text;
  };

  const info = (rid: unknown) => infos.find((i) => i.id === rid) ?? fail("记录不存在");

  bridge.handleAll({
    start_publish: (a) => {
      const contentType = String(a.contentType ?? "").trim();
      const contentId = Number(a.contentId);
      const request = (a.request ?? {}) as { postAccounts?: PostAccount[] };
      if (!contentType) fail("参数无效: 内容类型不能为空");
      if (!(contentId >= 1)) fail("参数无效: 内容 ID 无效");
      const accounts = Array.isArray(request.postAccounts) ? request.postAccounts : [];
      if (accounts.length === 0) fail("参数无效: 至少选择一个发布账号");
      const task: Task = { taskId: crypto.randomUUID(), contentType, contentId, accounts };
      emit("publish:task-created", {
        accountCount: accounts.length,
        accountNames: accounts.map((x) => x.platName),
        contentId,
        contentType,
        taskId: task.taskId,
      });
      if (running || handover) {
        if (queue.length >= QUEUE_MAX) {
          emit("publish:error", { message: "排队已满（最多 5 个），请稍后再试", taskId: task.taskId });
          fail("参数无效: 排队已满（最多 5 个），请稍后再试");
        }
        queue.push(task);
        emit("publish:queued", { queuePosition: queue.length, taskId: task.taskId });
      } else {
        run(task);
      }
      return task.taskId;
    },
    cancel_publish: (a) => {
      const taskId = String(a.taskId ?? "").trim();
      if (!taskId) fail("参数无效: 任务 ID 不能为空");
      if (running?.task.taskId === taskId) {
        stopRunning("发布已取消");
        emit("publish:cancelled", { taskId });
        startNext();
      } else if (queue.some((t) => t.taskId === taskId)) {
        queue = queue.filter((t) => t.taskId !== taskId);
        emit("publish:cancelled", { taskId });
      }
      return null;
    },
    get_publish_records: (a) => {
      const size = typeof a.size === "number" ? a.size : 10;
      const current = typeof a.current === "number" ? a.current : 1;
      const list = records.filter(
        (r) => (a.status == null || r.status === a.status) && (a.recordType == null || r.publish_type === a.recordType),
      );
      return {
        list: list.slice((current - 1) * size, current * size).map(writtenRecord),
        pager: { total: list.length, size, current },
      };
    },
    get_record_info: (a) => infos.filter((i) => i.publish_record_id === a.prid).map(written),
    delete_record: (a) => {
      const at = records.findIndex((r) => r.id === a.prid);
      if (at >= 0) records.splice(at, 1);
      for (let i = infos.length - 1; i >= 0; i--) if (infos[i].publish_record_id === a.prid) infos.splice(i, 1);
      return null;
    },
    get_record_metric_history: (a) => {
      const r = info(a.rid);
      if (r.metrics_initialized !== true) return [];
      const days = a.range === "30d" ? 30 : 7;
      const today = new Date();
      return Array.from({ length: days }, (_, i) => {
        const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - (days - 1 - i));
        const f = (i + 1) / days;
        const part = (k: string) => Math.round(Number(r[k] ?? 0) * f);
        return { timestamp: stamp(d), read_num: part("read_num"), comment_num: part("comment_num"), share_num: part("share_num"), collect_num: part("collect_num"), like_num: part("like_num") };
      });
    },
    get_identity_candidates: (a) => {
      const r = info(a.rid);
      if (r.identity_status === "CONFIRMED") return [];
      const base = `https://${String(r.plat_feature)}.example/p/`;
      return [
        { id: Number(r.id) * 10 + 1, record_info_id: r.id, work_id: `w-${String(r.id)}-a`, work_url: `${base}${String(r.id)}a`, confidence: 82, source: "作品列表", verifiable: true, verified: true },
        { id: Number(r.id) * 10 + 2, record_info_id: r.id, work_id: `w-${String(r.id)}-b`, work_url: null, confidence: 40, source: "标题匹配", verifiable: false, verified: false },
      ];
    },
    bind_record_identity: (a) => {
      const r = info(a.rid);
      const req = a.request as { work_id: string; work_url: string; expected_version: number };
      if (req.expected_version !== (r.version ?? 1)) fail("记录已被后台更新，请刷新后重试");
      Object.assign(r, {
        canonical_work_id: req.work_id || null,
        canonical_url: req.work_url || null,
        identity_status: "CONFIRMED",
        identity_source: "manual",
        identity_confirmed_at: stamp(),
        metrics_status: "DUE",
        version: Number(r.version ?? 1) + 1,
      });
      return null;
    },
    retry_record_identity: (a) => {
      const r = info(a.rid);
      Object.assign(r, { identity_status: "RESOLVING", identity_attempts: Number(r.identity_attempts ?? 0) + 1 });
      setTimeout(() => Object.assign(r, { identity_status: "CONFIRMED", identity_confirmed_at: stamp(), canonical_work_id: `w-${String(r.id)}`, canonical_url: r.link || null, metrics_status: "DUE" }), 3000);
      return null;
    },
    retry_record_metrics: (a) => {
      const r = info(a.rid);
      Object.assign(r, { metrics_status: "SYNCING", metrics_attempts: Number(r.metrics_attempts ?? 0) + 1 });
      setTimeout(
        () =>
          Object.assign(r, {
            metrics_status: "FRESH",
            metrics_initialized: true,
            metrics_last_synced_at: stamp(),
            read_num: Number(r.read_num ?? 0) + 120,
            like_num: Number(r.like_num ?? 0) + 9,
            comment_num: Number(r.comment_num ?? 0) + 2,
            share_num: Number(r.share_num ?? 0) + 1,
            collect_num: Number(r.collect_num ?? 0) + 3,
          }),
        3000,
      );
      return null;
    },
    get_dashboard: () => {
      const accounts = world.accounts();
      const published = new Set(records.filter((r) => r.status === 3 || r.status === 4).map((r) => r.content_id));
      return {
        article_data: { count: world.articleCount(), published: published.size, new_week: 3, pub_week: published.size },
        account_data: { count: accounts.length, logged: accounts.filter((x) => x.login).length, plat_count: world.platforms().length },
        publish_data: {
          count: records.length,
          success: records.filter((r) => r.status === 4).length,
          part_success: records.filter((r) => r.status === 3).length,
          failed: records.filter((r) => r.status === 2).length,
        },
        record_data: totals(),
      };
    },
    get_overview: () => {
      const t = totals();
      const today = new Date();
      const chart_data = Array.from({ length: 7 }, (_, i) => {
        const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - (6 - i));
        const f = (i + 1) / 28;
        return {
          date: stamp(d).slice(0, 10),
          read_num: Math.round(t.read_num * f),
          comment_num: Math.round(t.comment_num * f),
          share_num: Math.round(t.share_num * f),
          collect_num: Math.round(t.collect_num * f),
          like_num: Math.round(t.like_num * f),
        };
      });
      return { record_data: t, chart_data };
    },
    "plugin:window|close": () => {
      globalThis.window?.close?.();
      return null;
    },
  });

  function totals() {
    const sum = (k: string) => infos.reduce((n, i) => n + Number(i[k] ?? 0), 0);
    return { read_num: sum("read_num"), comment_num: sum("comment_num"), share_num: sum("share_num"), collect_num: sum("collect_num"), like_num: sum("like_num") };
  }

  return {
    // Sign-out ends the running task and every waiting one, each with its own event.
    signOut() {
      const taskId = stopRunning("账号已退出登录");
      if (taskId) emit("publish:cancelled", { taskId });
      if (handover) {
        clearTimeout(handover);
        handover = null;
      }
      const waiting = queue;
      queue = [];
      for (const t of waiting) emit("publish:cancelled", { taskId: t.taskId });
    },
  };
}
