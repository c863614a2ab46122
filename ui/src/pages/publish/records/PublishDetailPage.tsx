import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { ArrowLeft } from "lucide-react";
import { errorText, invoke, type MetricHistoryPoint, type PublishDataOut, type PublishRecord } from "../../../bridge";
import { Choices } from "../../../components/choices";
import { fileName } from "../../../editor/uploads";
import { LineChart, type Point } from "../../../components/line-chart";
import { Button, EmptyState } from "../../../components/ui";
import { loadRecordInfo, usePublishRecordStore } from "../../../stores/publishRecords";
import { coverSrc } from "../../content/labels";
import { useDaemonPort } from "../../../stores/daemonPort";
import {
  counterText,
  identityBadge,
  lastSyncedText,
  metricsBadge,
  needsRefresh,
  NO_WORK_LINK,
  platformName,
  recordTotals,
  RELOGIN_PATH,
  showsSyncPanel,
  syncControls,
  syncWarning,
  WAITING_SYNC,
  workUrl,
  type CounterKey,
  type RecordInfo,
} from "../recordInfo";
import { BindDialog } from "./BindDialog";
import { AccountLine, OutcomeText, RecordStatusBadge, ToneBadge } from "./parts";
import {
  detailStats,
  engagementRanking,
  hasMetrics,
  longDate,
  monthDay,
  numberText,
  percentText,
  rateRows,
  readRanking,
  summarySentences,
  trendChips,
  typeLabel,
  type RankRow,
} from "./records";
import { useRefreshCycle } from "./refresh";
import pages from "../../pages.module.css";
import css from "./records.module.css";

export const COPIED_MS = 2000;

const COUNTERS: { key: CounterKey; name: string; color: string }[] = [
  { key: "read_num", name: "阅读", color: "#2563eb" },
  { key: "comment_num", name: "评论", color: "#059669" },
  { key: "like_num", name: "点赞", color: "#e11d48" },
  { key: "collect_num", name: "收藏", color: "#d97706" },
  { key: "share_num", name: "分享", color: "#7c3aed" },
];

type WithId = RecordInfo & { id: number };
const hasId = (r: RecordInfo): r is WithId => typeof r.id === "number";

function Stat({ title, value }: { title: string; value: string }) {
  return (
    <div className={css.stat} role="group" aria-label={title}>
      <span className={css.muted}>{title}</span>
      <strong>{value}</strong>
    </div>
  );
}

function ContentBlock({ data }: { data: PublishDataOut }) {
  const covers = data.thumb ?? [];
  const port = useDaemonPort();
  const files = data.files ?? [];
  if (!data.title && !data.desc && covers.length === 0 && files.length === 0) return null;
  return (
    <section className={css.section} aria-label="发布内容">
      <h2>发布内容</h2>
      {data.title && <p>{data.title}</p>}
      {data.desc && <p className={css.muted}>{data.desc}</p>}
      {covers.length > 0 && (
        <>
          <p>{`封面图 (${covers.length})`}</p>
          <div className={css.images}>
            {covers.map((c, i) => {
              const src = coverSrc(c, port);
              return src ? <img key={i} src={src} alt="" /> : null;
            })}
          </div>
        </>
      )}
      {files.length > 0 && (
        <>
          <p>{`附件 (${files.length})`}</p>
          <ul>
            {files.map((f, i) => (
              <li key={i}>{fileName(f)}</li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function ResultPanel({
  info,
  busy,
  failure,
  onRetryIdentity,
  onSyncNow,
  onBind,
}: {
  info: RecordInfo;
  busy: boolean;
  failure: string | undefined;
  onRetryIdentity(): void;
  onSyncNow(): void;
  onBind(): void;
}) {
  const navigate = useNavigate();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  const url = workUrl(info);
  const controls = syncControls(info);
  const warning = syncWarning(info);
  const copy = async () => {
    if (!url) return;
    try {
      await navigator.clipboard.writeText(url);
      setCopied(true);
    } catch {
      // Nothing copied, nothing claimed.
    }
  };
  return (
    <div className={css.panel} role="group" aria-label={platformName(info, "detail")}>
      <div className={css.panelHead}>
        <AccountLine info={info} name={platformName(info, "detail")} />
        <OutcomeText success={info.success} />
        {info.since && <span className={css.muted}>{info.since}</span>}
      </div>
      {info.success === false && info.reason && <div className={css.reason}>{info.reason}</div>}
      <div>
        {url ? (
          <button type="button" className={css.link} title="复制链接" onClick={() => void copy()}>
            {url}
          </button>
        ) : (
          <span className={css.muted}>{NO_WORK_LINK}</span>
        )}
        {copied && <span className={css.success}> 已复制</span>}
      </div>
      {showsSyncPanel(info) && (
        <div className={css.sync}>
          <div className={css.syncBadges}>
            <ToneBadge badge={identityBadge(info.identity_status)} />
            <ToneBadge badge={metricsBadge(info.metrics_status)} />
          </div>
          <div className={css.muted}>最后同步：{lastSyncedText(info.metrics_last_synced_at)}</div>
          {warning && (
            <div className={css.warning} role="status">
              {warning}
            </div>
          )}
          <div className={css.syncControls}>
            {controls.retryIdentity && (
              <Button disabled={busy} onClick={onRetryIdentity}>
                重试识别
              </Button>
            )}
            {controls.syncNow && (
              <Button disabled={busy} onClick={onSyncNow}>
                立即同步
              </Button>
            )}
            {controls.manualBind && (
              <Button disabled={busy} onClick={onBind}>
                手工绑定
              </Button>
            )}
            {controls.relogin && <Button onClick={() => navigate(RELOGIN_PATH)}>重新登录</Button>}
          </div>
        </div>
      )}
      {failure && (
        <div className={pages.errorBanner} role="alert">
          {failure}
        </div>
      )}
    </div>
  );
}

function MetricsTable({ infos }: { infos: RecordInfo[] }) {
  const rows = infos.filter((r) => r.success === true);
  return (
    <section className={css.section} aria-label="数据表现">
      <h2>数据表现</h2>
      <table className={css.table}>
        <thead>
          <tr>
            {["平台", "账号", ...COUNTERS.map((c) => c.name)].map((h) => (
              <th key={h}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={r.id ?? i}>
              <td>{platformName(r, "detail")}</td>
              <td>{r.account?.name ?? "—"}</td>
              {COUNTERS.map((c) => (
                <td key={c.key}>{counterText(r, c.key)}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function historyPoints(samples: MetricHistoryPoint[]): Point[] {
  return samples.map((s) => ({
    day: monthDay(s.timestamp),
    read_num: s.read_num,
    comment_num: s.comment_num,
    like_num: s.like_num,
    collect_num: s.collect_num,
    share_num: s.share_num,
  }));
}

function TrendBlock({ infos }: { infos: RecordInfo[] }) {
  const chips = trendChips(infos);
  const [chosenId, setChosenId] = useState<number | null>(null);
  const chosen = chips.find((c) => c.id === chosenId) ?? chips[0];
  const [series, setSeries] = useState<Point[] | null>(null);
  const rid = chosen?.id;
  const syncedAt = chosen?.syncedAt;
  useEffect(() => {
    if (rid === undefined) return;
    let live = true;
    setSeries(null);
    invoke("get_record_metric_history", { rid, range: "30d", bucket: "day" }).then(
      (list) => live && setSeries(historyPoints(Array.isArray(list) ? list : [])),
      () => live && setSeries([]),
    );
    return () => {
      live = false;
    };
  }, [rid, syncedAt]);
  if (!chosen) return null;
  return (
    <section className={css.section} aria-label="单作品累计趋势">
      <h2>单作品累计趋势</h2>
      <Choices
        label="作品"
        options={chips.map((c) => ({ label: c.name, value: c.id }))}
        value={chosen.id}
        onChoose={setChosenId}
      />
      {series === null ? null : series.length === 0 ? (
        <p className={css.muted}>暂无历史快照</p>
      ) : (
        <LineChart label="累计趋势" data={series} xKey="day" series={COUNTERS} />
      )}
    </section>
  );
}

function Ranking({ title, rows, format }: { title: string; rows: RankRow[]; format(n: number): string }) {
  return (
    <div role="group" aria-label={title}>
      <h2>{title}</h2>
      {rows.map((r, i) => (
        <div key={r.id ?? i} className={css.rank}>
          <span>{r.name}</span>
          <div className={css.bar} style={{ width: `${r.bar}%` }} />
          <span>{format(r.value)}</span>
        </div>
      ))}
    </div>
  );
}

function Rankings({ infos }: { infos: RecordInfo[] }) {
  return (
    <section className={`${css.section} ${css.columns}`} aria-label="排行">
      <Ranking title="阅读量排行" rows={readRanking(infos)} format={numberText} />
      <Ranking title="互动量排行" rows={engagementRanking(infos)} format={numberText} />
      <div role="group" aria-label="互动率分析">
        <h2>互动率分析</h2>
        {rateRows(infos).map((r, i) => (
          <div key={r.id ?? i} className={css.rank}>
            <span>{r.name}</span>
            <span />
            <span>{percentText(r.rate)}</span>
          </div>
        ))}
      </div>
    </section>
  );
}

interface Content {
  title: string | null;
  data: PublishDataOut | null;
}

function Detail({ prid }: { prid: number }) {
  const navigate = useNavigate();
  // Taken once: the page reads afresh whenever it is opened.
  const [record] = useState<PublishRecord | undefined>(() =>
    usePublishRecordStore.getState().records.find((r) => r.id === prid),
  );
  const [content, setContent] = useState<Content>({ title: null, data: null });
  const [infos, setInfos] = useState<RecordInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Record<number, boolean>>({});
  const [failures, setFailures] = useState<Record<number, string>>({});
  const [binding, setBinding] = useState<number | null>(null);
  const reads = useRef(0);

  useEffect(() => {
    const id = record?.content_id;
    if (typeof id !== "number") return;
    let live = true;
    invoke("get_article", { id }).then(
      (detail) => {
        if (!live) return;
        const data = detail?.publish_data ?? null;
        setContent({ title: data?.title ? data.title : null, data });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [record]);

  // Only the newest read may fill the page.
  const read = useCallback(async () => {
    const seq = ++reads.current;
    try {
      const list = await loadRecordInfo(prid);
      if (seq !== reads.current) return false;
      setInfos(list);
      setError(null);
      return needsRefresh(list);
    } catch (e) {
      if (seq === reads.current) setError(errorText(e));
      return false;
    }
  }, [prid]);
  const readNow = useRefreshCycle(read, prid);

  const act = async (rid: number, run: () => Promise<unknown>) => {
    setBusy((b) => ({ ...b, [rid]: true }));
    setFailures(({ [rid]: _, ...rest }) => rest);
    try {
      await run();
    } catch (e) {
      setFailures((f) => ({ ...f, [rid]: errorText(e) }));
    }
    setBusy(({ [rid]: _, ...rest }) => rest);
    await readNow();
  };

  const title = content.title ?? `记录 #${prid}`;
  const stats = infos ? detailStats(infos) : null;
  const totals = infos ? recordTotals(infos) : null;
  const bound = binding === null ? undefined : infos?.filter(hasId).find((r) => r.id === binding);

  return (
    <div className={pages.page}>
      <div className={css.detailHeader}>
        <Button variant="ghost" aria-label="返回" onClick={() => navigate("/publish")}>
          <ArrowLeft size={16} />
        </Button>
        <h1>{title}</h1>
        {record && <RecordStatusBadge status={record.status} />}
        <span className={css.badge}>{typeLabel(record?.publish_type) ?? "未知"}</span>
        <span className={css.badge}>直发</span>
        <span className={css.muted}>{longDate(record?.created_at)}</span>
      </div>
      {error && (
        <div className={pages.errorBanner} role="alert">
          {error}
        </div>
      )}
      {infos === null ? (
        !error && [0, 1, 2].map((i) => <div key={i} className={css.block} data-testid="skeleton" />)
      ) : (
        <>
          <div className={css.stats}>
            <Stat title="平台数量" value={String(stats!.platforms)} />
            <Stat title="成功发布" value={String(stats!.successes)} />
            <Stat title="发布失败" value={String(stats!.failures)} />
            <Stat title="平均耗时" value={stats!.meanSince} />
            <Stat title="总阅读量" value={totals ? numberText(totals.reads) : WAITING_SYNC} />
            <Stat title="总互动量" value={totals ? numberText(totals.engagement) : WAITING_SYNC} />
          </div>
          {content.data && <ContentBlock data={content.data} />}
          <section className={css.section} aria-label="平台发布与同步状态">
            <h2>平台发布与同步状态</h2>
            {infos.length === 0 ? (
              <EmptyState>暂无平台发布详情</EmptyState>
            ) : (
              infos.map((r, i) => {
                const rid = hasId(r) ? r.id : null;
                return (
                  <ResultPanel
                    key={rid ?? `i${i}`}
                    info={r}
                    busy={rid !== null && busy[rid] === true}
                    failure={rid !== null ? failures[rid] : undefined}
                    onRetryIdentity={() => rid !== null && void act(rid, () => invoke("retry_record_identity", { rid }))}
                    onSyncNow={() => rid !== null && void act(rid, () => invoke("retry_record_metrics", { rid }))}
                    onBind={() => rid !== null && setBinding(rid)}
                  />
                );
              })
            )}
          </section>
          {hasMetrics(infos) && (
            <>
              <MetricsTable infos={infos} />
              <TrendBlock infos={infos} />
              <Rankings infos={infos} />
            </>
          )}
          <section className={css.section} aria-label="自动分析">
            <h2>自动分析</h2>
            <ul>
              {summarySentences(infos).map((s) => (
                <li key={s}>{s}</li>
              ))}
            </ul>
          </section>
        </>
      )}
      {bound && (
        <BindDialog
          info={bound}
          onClose={() => setBinding(null)}
          reread={async () => {
            setBusy((b) => ({ ...b, [bound.id]: true }));
            await readNow();
            setBusy(({ [bound.id]: _, ...rest }) => rest);
          }}
        />
      )}
    </div>
  );
}

export default function PublishDetailPage() {
  const { id = "" } = useParams();
  const prid = /^-?\d+$/.test(id) ? Number(id) : Number.NaN;
  if (!Number.isSafeInteger(prid)) {
    return (
      <div className={pages.page}>
        <EmptyState>无效的记录 ID</EmptyState>
      </div>
    );
  }
  return <Detail key={prid} prid={prid} />;
}
