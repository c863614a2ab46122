import type { IdentityCandidate, MetricHistoryPoint, PublishRecord } from "../bridge";
import type { MockBridge } from "../bridge/mock";

const svg = (colour: string, letter: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24" rx="5" fill="${colour}"/>` +
  `<text x="12" y="16" font-size="11" text-anchor="middle" fill="#fff">${letter}</text></svg>`;

const wechat = { id: 1, name: "技术小站", avatar: null, platform_id: 1, platform: { id: 1, name: "微信公众号", plat_type: "wechat", icon: svg("#07c160", "微"), status: 2 } };
const zhihu = { id: 2, name: "知乎写作者", avatar: null, platform_id: 2, platform: { id: 2, name: "知乎", plat_type: "zhihu", icon: svg("#0066ff", "知"), status: 2 } };

const daysAgo = (n: number) => new Date(Date.now() - n * 86_400_000).toISOString();

// One result as the application writes it: all 44 keys, null where the daemon sent nothing.
function info(fields: Record<string, unknown>): Record<string, unknown> {
  const keys = [
    "id", "created_at", "updated_at", "publish_type", "publish_record_id", "account_id", "plat_feature",
    "canonical_work_id", "canonical_url", "identity_status", "identity_source", "identity_confidence",
    "identity_attempts", "identity_last_error_code", "identity_last_error", "identity_next_retry_at",
    "identity_confirmed_at", "metrics_status", "metrics_attempts", "metrics_last_error_code",
    "metrics_last_error", "metrics_last_synced_at", "metrics_next_retry_at", "metrics_source",
    "metrics_schema_version", "metrics_initialized", "content_fingerprint", "scheduled_at",
    "publish_started_at", "publish_finished_at", "publish_attempt_id", "sync_managed", "version", "link",
    "read_num", "comment_num", "share_num", "collect_num", "like_num", "since", "success", "setting",
    "reason", "account",
  ];
  return Object.fromEntries(keys.map((k) => [k, fields[k] ?? null]));
}

// A daemon for the records and dashboard pages' tests: two publish records, their results with
// metrics, the identity candidates of the unbound one, and the dashboard figures counted from them.
export function installRecordsWorld(bridge: MockBridge): void {
  let records: PublishRecord[] = [
    { id: 2, created_at: daysAgo(1), updated_at: daysAgo(1), content_id: 2, publish_type: 1, status: 3, since: "1m30s" },
    { id: 1, created_at: daysAgo(6), updated_at: daysAgo(6), content_id: 1, publish_type: 1, status: 4, since: "0m45s" },
  ];
  let infos: Record<string, unknown>[] = [
    info({ id: 1, publish_record_id: 1, publish_type: 1, account_id: 1, plat_feature: "wechat", account: wechat, success: true, since: "0m45s", sync_managed: true, identity_status: "CONFIRMED", canonical_work_id: "wx-1", canonical_url: "https://mp.wechat.example/s/wx-1", metrics_status: "FRESH", metrics_initialized: true, metrics_last_synced_at: daysAgo(0), read_num: 1280, comment_num: 12, like_num: 96, collect_num: 45, share_num: 30, version: 3 }),
    info({ id: 2, publish_record_id: 2, publish_type: 1, account_id: 1, plat_feature: "wechat", account: wechat, success: true, since: "1m30s", sync_managed: true, identity_status: "CONFIRMED", canonical_url: "https://mp.wechat.example/s/wx-2", metrics_status: "FRESH", metrics_initialized: true, metrics_last_synced_at: daysAgo(0), read_num: 640, comment_num: 8, like_num: 40, collect_num: 10, share_num: 6, version: 2 }),
    info({ id: 3, publish_record_id: 2, publish_type: 1, account_id: 2, plat_feature: "zhihu", account: zhihu, success: true, since: "0m45s", sync_managed: true, identity_status: "AMBIGUOUS", metrics_status: "WAITING_ID", link: "https://zhihu.example/p/3", version: 1 }),
    info({ id: 4, publish_record_id: 2, publish_type: 1, account_id: 3, plat_feature: "douyin", success: false, reason: "平台返回错误", since: "0m20s" }),
  ];
  const candidates: IdentityCandidate[] = [
    { id: 31, record_info_id: 3, work_id: "zh-3001", work_url: "https://zhihu.example/p/3001", confidence: 80, source: "作品列表", verifiable: true, verified: false },
    { id: 32, record_info_id: 3, work_id: "zh-3002", work_url: null, confidence: 55, source: "title_match", verifiable: false, verified: false },
  ];
  const history = (rid: number): MetricHistoryPoint[] => {
    const r = infos.find((x) => x.id === rid);
    if (!r || r.metrics_initialized !== true) return [];
    return [6, 4, 2, 0].map((d, i) => ({
      timestamp: daysAgo(d),
      read_num: Math.round(((r.read_num as number) * (i + 1)) / 4),
      comment_num: Math.round(((r.comment_num as number) * (i + 1)) / 4),
      share_num: Math.round(((r.share_num as number) * (i + 1)) / 4),
      collect_num: Math.round(((r.collect_num as number) * (i + 1)) / 4),
      like_num: Math.round(((r.like_num as number) * (i + 1)) / 4),
    }));
  };
  const sum = (key: string) => infos.reduce((n, r) => n + ((r[key] as number | null) ?? 0), 0);
  const totals = () => ({ read_num: sum("read_num"), comment_num: sum("comment_num"), share_num: sum("share_num"), collect_num: sum("collect_num"), like_num: sum("like_num") });
  const change = (fn: () => void) => {
    fn();
    return null;
  };
  const byId = (rid: unknown) => {
    const r = infos.find((x) => x.id === rid);
    if (!r) throw "记录不存在";
    return r;
  };

  bridge.handleAll({
    get_publish_records: (a) => {
      const size = (a.size as number | null) ?? 10;
      const current = (a.current as number | null) ?? 1;
      const list = records.filter((r) => (a.status == null || r.status === a.status) && (a.recordType == null || r.publish_type === a.recordType));
      return { list: list.slice((current - 1) * size, current * size), pager: { total: list.length, size, current } };
    },
    get_record_info: (a) => infos.filter((r) => r.publish_record_id === a.prid),
    delete_record: (a) =>
      change(() => {
        records = records.filter((r) => r.id !== a.prid);
        infos = infos.filter((r) => r.publish_record_id !== a.prid);
      }),
    get_record_metric_history: (a) => history(a.rid as number),
    get_identity_candidates: (a) => candidates.filter((c) => c.record_info_id === a.rid),
    bind_record_identity: (a) => {
      const r = byId(a.rid);
      const req = a.request as { work_id: string; work_url: string; expected_version: number };
      if (req.expected_version !== r.version) throw "记录已被后台更新，请刷新后重试";
      return change(() => {
        Object.assign(r, { identity_status: "CONFIRMED", canonical_work_id: req.work_id || null, canonical_url: req.work_url || null, metrics_status: "DUE", version: (r.version as number) + 1 });
      });
    },
    retry_record_metrics: (a) => change(() => Object.assign(byId(a.rid), { metrics_status: "FRESH", metrics_last_synced_at: new Date().toISOString() })),
    retry_record_identity: (a) => change(() => Object.assign(byId(a.rid), { identity_status: "RESOLVING" })),
    get_dashboard: () => ({
      article_data: { count: 30, published: 2, new_week: 3, pub_week: 2 },
      account_data: { count: 2, logged: 1, plat_count: 2 },
      publish_data: {
        count: records.length,
        success: records.filter((r) => r.status === 4).length,
        part_success: records.filter((r) => r.status === 3).length,
        failed: records.filter((r) => r.status === 2).length,
      },
      record_data: totals(),
    }),
    get_overview: () => ({
      record_data: totals(),
      chart_data: [6, 5, 4, 3, 2, 1, 0].map((d, i) => {
        const day = new Date(Date.now() - d * 86_400_000);
        const f = (i + 1) / 7;
        const t = totals();
        return {
          date: `${day.getMonth() + 1}-${day.getDate()}`,
          read_num: Math.round(t.read_num * f),
          comment_num: Math.round(t.comment_num * f),
          share_num: Math.round(t.share_num * f),
          collect_num: Math.round(t.collect_num * f),
          like_num: Math.round(t.like_num * f),
        };
      }),
    }),
  });
}
