import { useEffect, useState } from "react";
import { AlertTriangle, RefreshCw, Rss, Trash2 } from "lucide-react";
import { Button, Input, Switch } from "../../components/ui";
import { kbApi } from "../../kb/api";
import { describeKbError, errorText, failureDetail, KEPT_ARTICLE_NOTE, keptArticle, reportKbToast } from "../../kb/errors";
import type { Feed, FetchFeedResult } from "../../kb/schemas";
import { useKbStatusStore } from "../../kb/status";
import { feedIntervalOf } from "./detail";
import { useAlive } from "./KbListPage";
import css from "./kb.module.css";

const CHUNKS = { chunk_size: 800, chunk_overlap: 100 };
const isFetchResult = (r: unknown): r is FetchFeedResult => !!r && typeof r === "object" && "imported" in r;

// `onArticlesChanged` hears of articles a fetch stored: `added` new ones, or 0 when a failed fetch may
// have kept some.
export function FeedPanel({ kbId, onArticlesChanged }: { kbId: string; onArticlesChanged(added: number): void }) {
  const rebuilding = useKbStatusStore((s) => s.rebuildingIndexes);
  const [feeds, setFeeds] = useState<Feed[]>([]);
  const [loading, setLoading] = useState(true);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const [url, setUrl] = useState("");
  const [title, setTitle] = useState("");
  const [interval, setIntervalText] = useState("60");
  const [fetchNow, setFetchNow] = useState(true);
  const [creating, setCreating] = useState(false);
  const alive = useAlive();

  async function load() {
    try {
      const page = await kbApi.listFeeds(kbId, 1, 50);
      if (alive.current) setFeeds(page.list);
    } catch (e) {
      reportKbToast(`加载订阅源失败：${errorText(e)}`);
    } finally {
      if (alive.current) setLoading(false);
    }
  }
  useEffect(() => {
    setLoading(true);
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kbId]);

  function applyFetch(r: FetchFeedResult) {
    if (!alive.current) return;
    setFeeds((l) => [r.feed, ...l.filter((f) => f.id !== r.feed.id)]);
    if (r.imported.length) onArticlesChanged(r.imported.length);
    setMessage(`已导入 ${r.imported.length} 篇，跳过 ${r.skipped} 篇`);
  }

  // The feed is created first and fetched after, so a first fetch that fails is told as what it is
  // and the feed, which the service keeps, is listed with its failure.
  async function create() {
    if (!url.trim()) return setMessage("请填写 RSS/Atom 地址");
    setCreating(true);
    let made: Feed;
    try {
      const r = await kbApi.createFeed(kbId, {
        url: url.trim(),
        title: title.trim(),
        description: "",
        interval_minutes: feedIntervalOf(interval),
        fetch_now: false,
        ...CHUNKS,
      });
      made = isFetchResult(r) ? r.feed : r;
    } catch (e) {
      reportKbToast(`创建订阅源失败：${describeKbError(e)}`);
      if (alive.current) setCreating(false);
      return;
    }
    if (!alive.current) return;
    setFeeds((l) => [made, ...l.filter((f) => f.id !== made.id)]);
    setMessage("订阅源已创建");
    setUrl("");
    setTitle("");
    setIntervalText("60");
    setFetchNow(true);
    if (fetchNow) await fetchFeed(made);
    if (alive.current) setCreating(false);
  }

  async function fetchFeed(f: Feed) {
    setBusy(f.id);
    setMessage("");
    try {
      applyFetch(await kbApi.fetchFeed(kbId, f.id, CHUNKS));
    } catch (e) {
      const kept = keptArticle(e);
      reportKbToast(`拉取失败：${describeKbError(e)}${kept ? `。${KEPT_ARTICLE_NOTE}` : ""}`, failureDetail(e));
      void load();
      if (kept) onArticlesChanged(0);
    } finally {
      if (alive.current) setBusy(null);
    }
  }

  async function toggle(f: Feed, enabled: boolean) {
    setBusy(f.id);
    try {
      const next = await kbApi.setFeedEnabled(kbId, f.id, enabled);
      if (alive.current) setFeeds((l) => l.map((x) => (x.id === f.id ? next : x)));
    } catch (e) {
      reportKbToast(`更新订阅状态失败：${errorText(e)}`);
    } finally {
      if (alive.current) setBusy(null);
    }
  }

  async function remove(f: Feed) {
    if (!window.confirm(`确认删除订阅源「${f.title || f.url}」？已导入文章会保留。`)) return;
    setBusy(f.id);
    try {
      await kbApi.deleteFeed(kbId, f.id);
      if (!alive.current) return;
      setFeeds((l) => l.filter((x) => x.id !== f.id));
      setMessage("订阅源已删除");
    } catch (e) {
      reportKbToast(`删除订阅源失败：${errorText(e)}`);
    } finally {
      if (alive.current) setBusy(null);
    }
  }

  return (
    <div className={css.page} style={{ padding: 0 }} aria-label="RSS 订阅">
      {rebuilding && <p className={css.error}>正在重建向量索引，RSS 订阅功能暂时不可用</p>}
      <section className={css.section} aria-label="添加 RSS 订阅">
        <h3>添加 RSS 订阅</h3>
        <p className={css.muted}>
          当前 {feeds.length} 个订阅源，{feeds.filter((f) => f.enabled).length} 个启用
        </p>
        <label className={css.field}>
          RSS/Atom 地址
          <Input value={url} placeholder="https://example.com/feed.xml" onChange={(e) => setUrl(e.target.value)} />
        </label>
        <label className={css.field}>
          标题（可选）
          <Input value={title} placeholder="订阅名称" onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label className={css.field}>
          周期（分钟）
          <Input type="number" min={15} value={interval} onChange={(e) => setIntervalText(e.target.value)} />
        </label>
        <span className={css.row}>
          <Switch checked={fetchNow} onCheckedChange={setFetchNow} disabled={rebuilding} label="创建后立即拉取" />
          创建后立即拉取
        </span>
        <Button variant="primary" disabled={creating || rebuilding} onClick={() => void create()}>
          {rebuilding ? "重建索引中…" : creating ? "创建中…" : "添加订阅"}
        </Button>
        {message && !rebuilding && <p className={css.muted} role="status">{message}</p>}
      </section>
      {loading ? (
        <div className={css.tile} style={{ height: 80 }} />
      ) : feeds.length === 0 ? (
        <div className={css.panel}>
          <strong>还没有 RSS 订阅</strong>
          <p className={css.muted}>添加订阅源后，可定期把新文章导入当前知识库。</p>
        </div>
      ) : (
        <ul className={css.page} style={{ padding: 0 }}>
          {feeds.map((f) => {
            const rowBusy = busy === f.id;
            return (
              <li key={f.id} className={css.section} aria-label={f.title || f.url}>
                <div className={css.row}>
                  {f.last_status === "failed" ? <AlertTriangle size={14} color="#f59e0b" /> : <Rss size={14} />}
                  <strong>{f.title || f.url}</strong>
                  {f.last_status === "ok" && <span className={css.ok}>✓</span>}
                  <span style={{ marginLeft: "auto" }} />
                  <Switch
                    checked={f.enabled}
                    onCheckedChange={(v) => void toggle(f, v)}
                    disabled={rowBusy || rebuilding}
                    label={`启用 ${f.title || f.url}`}
                  />
                  <Button
                    aria-label="立即拉取"
                    title={rebuilding ? "重建索引中，暂不可用" : "立即拉取"}
                    disabled={rowBusy || rebuilding}
                    onClick={() => void fetchFeed(f)}
                  >
                    <RefreshCw size={14} className={rowBusy ? css.pulse : undefined} />
                  </Button>
                  <Button aria-label="删除订阅源" disabled={rowBusy} onClick={() => void remove(f)}>
                    <Trash2 size={14} />
                  </Button>
                </div>
                <span className={css.muted}>{f.url}</span>
                <span className={css.muted}>
                  {f.interval_minutes} 分钟 · 最近拉取：{f.last_fetched_at ? new Date(f.last_fetched_at).toLocaleString("zh-CN") : "暂无"}
                  {f.consecutive_failures > 0 ? ` · 连续失败 ${f.consecutive_failures} 次` : ""}
                </span>
                {f.last_error && <span className={css.error}>{describeKbError(f.last_error)}</span>}
                {failureDetail(f.last_error) && <span className={css.detail}>{f.last_error}</span>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
