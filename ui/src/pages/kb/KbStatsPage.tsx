import { useEffect, useState } from "react";
import { Cell, Pie, PieChart, Tooltip } from "recharts";
import { Button } from "../../components/ui";
import { Pager } from "../../components/pager";
import { kbApi } from "../../kb/api";
import { errorText, kbErrorFromCode, reportKbToast } from "../../kb/errors";
import type { GenerationRecord, StatsSummary } from "../../kb/schemas";
import { KbStatusBadge } from "./KbStatusBadge";
import { useAlive } from "./KbListPage";
import {
  averageLatency,
  costTone,
  failureRate,
  filterRecord,
  grouped,
  RANGES,
  STATS_PAGE_SIZE,
  typeColor,
  typeLabel,
  usd,
  type Tone,
} from "./stats";
import css from "./kb.module.css";

const TONE: Record<Tone, string> = { emerald: "#059669", amber: "#d97706", rose: "#e11d48", violet: "#7c3aed" };

function StatCard({ title, value, hint, tone, loading }: { title: string; value?: string; hint?: string; tone?: Tone; loading: boolean }) {
  return (
    <section className={css.section} aria-label={title}>
      <span className={css.muted}>{title}</span>
      {loading ? (
        <div className={css.tile} style={{ height: 28 }} />
      ) : (
        <strong style={{ fontSize: 22, color: tone ? TONE[tone] : undefined }} data-tone={tone}>
          {value ?? "—"}
        </strong>
      )}
      {hint && !loading && <span className={css.muted}>{hint}</span>}
    </section>
  );
}

interface Slice {
  type: string;
  name: string;
  count: number;
  cost: number;
}

function RingTooltip({ active, payload }: { active?: boolean; payload?: ReadonlyArray<{ payload?: Slice }> }) {
  const s = payload?.[0]?.payload;
  if (!active || !s) return null;
  return (
    <div className={css.section} style={{ background: "var(--surface, #fff)" }}>
      {s.name} {s.count} 次 · {usd(s.cost)}
    </div>
  );
}

function TypeRing({ summary }: { summary: StatsSummary }) {
  const data: Slice[] = summary.by_type.map((t) => ({ type: t.type, name: typeLabel(t.type), count: t.count, cost: t.cost_usd }));
  if (!data.length) return <p className={css.muted}>暂无数据</p>;
  // A fixed size: a measured container has no size in jsdom and draws nothing there.
  return (
    <PieChart width={260} height={220}>
      <Pie data={data} dataKey="count" nameKey="name" innerRadius={55} outerRadius={85} isAnimationActive={false}>
        {data.map((d) => (
          <Cell key={d.type} fill={typeColor(d.type)} name={d.name} />
        ))}
      </Pie>
      <Tooltip content={<RingTooltip />} />
    </PieChart>
  );
}

function Drawer({ record, onClose }: { record: GenerationRecord; onClose(): void }) {
  const failed = record.status !== "ok";
  return (
    <div style={{ position: "fixed", inset: 0, background: "rgba(0,0,0,0.25)", zIndex: 50 }} onClick={onClose}>
      <aside
        role="dialog"
        aria-label="生成记录"
        className={css.section}
        style={{ position: "absolute", right: 0, top: 0, bottom: 0, width: 380, background: "var(--surface, #fff)", overflow: "auto" }}
        onClick={(e) => e.stopPropagation()}
      >
        <h3>
          生成记录 · {typeLabel(record.type)}
        </h3>
        <dl>
          <dt>状态</dt>
          <dd>{failed ? "失败" : "成功"}</dd>
          <dt>模型</dt>
          <dd>
            {record.provider}/{record.model}
          </dd>
          <dt>Prompt tokens</dt>
          <dd>{record.prompt_tokens}</dd>
          <dt>Completion tokens</dt>
          <dd>{record.completion_tokens}</dd>
          <dt>成本 USD</dt>
          <dd>{usd(record.cost_usd, 6)}</dd>
          <dt>延迟</dt>
          <dd>{record.latency_ms} ms</dd>
          <dt>时间</dt>
          <dd>{new Date(record.created_at).toLocaleString("zh-CN")}</dd>
          {record.topic && (
            <>
              <dt>主题</dt>
              <dd>{record.topic}</dd>
            </>
          )}
          {record.output_preview && (
            <>
              <dt>输出预览</dt>
              <dd style={{ whiteSpace: "pre-wrap" }}>{record.output_preview}</dd>
            </>
          )}
        </dl>
        {failed && (
          <div className={css.error} aria-label="错误信息">
            <p>{kbErrorFromCode(record.error_code).message}</p>
            <p>
              code {record.error_code} · {record.error_message || "无详细信息"}
            </p>
          </div>
        )}
        <Button onClick={onClose}>关闭</Button>
      </aside>
    </div>
  );
}

export default function KbStatsPage() {
  const [since, setSince] = useState("604800");
  const [type, setType] = useState("");
  const [status, setStatus] = useState("");
  const [page, setPage] = useState(1);
  const [summary, setSummary] = useState<StatsSummary | null>(null);
  const [records, setRecords] = useState<GenerationRecord[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<GenerationRecord | null>(null);
  const alive = useAlive();

  useEffect(() => {
    const filter = filterRecord(since, type, status);
    setLoading(true);
    let current = true;
    Promise.all([kbApi.generationStats(filter), kbApi.listGenerations({ ...filter, current: page, size: STATS_PAGE_SIZE })])
      .then(([s, l]) => {
        if (!current || !alive.current) return;
        setSummary(s);
        setRecords(l.list);
        setTotal(l.total);
      })
      .catch((e) => current && reportKbToast(`加载统计失败：${errorText(e)}`))
      .finally(() => current && alive.current && setLoading(false));
    return () => {
      current = false;
    };
  }, [since, type, status, page, alive]);

  // A filter change and its return to page 1 land in one render, so one load follows.
  const refilter = (apply: () => void) => {
    apply();
    setPage(1);
  };
  const rate = summary && failureRate(summary);
  const pages = Math.ceil(total / STATS_PAGE_SIZE);
  return (
    <div className={`${css.page} ${css.sized}`}>
      <div className={css.head}>
        <h1>使用统计</h1>
        <KbStatusBadge />
      </div>
      <p className={css.muted}>每次 AI 调用都会被记录：成本、延迟、错误码与上下文都可追溯</p>
      <div role="tablist" className={css.row} aria-label="时间范围">
        {RANGES.map(([label, value]) => (
          <Button key={label} role="tab" aria-selected={since === value} variant={since === value ? "primary" : "default"} onClick={() => refilter(() => setSince(value))}>
            {label}
          </Button>
        ))}
      </div>
      <div className={css.quad}>
        <StatCard title="调用次数" loading={loading} value={summary ? grouped(summary.total) : undefined} />
        <StatCard title="失败率" loading={loading} value={rate?.text} tone={rate?.tone} hint={summary ? `${summary.failed_total} 次失败` : undefined} />
        <StatCard
          title="累计成本 USD"
          loading={loading}
          value={summary ? usd(summary.cost_usd) : undefined}
          tone={summary ? costTone(summary.cost_usd) : undefined}
          hint={summary ? `${grouped(summary.total_tokens)} tokens` : undefined}
        />
        <StatCard title="平均延迟" loading={loading} value={summary ? averageLatency(summary) : undefined} tone="violet" />
      </div>
      <div className={css.split}>
        <section className={css.section} aria-label="按类型分布">
          <h3>按类型分布</h3>
          {summary ? <TypeRing summary={summary} /> : <p className={css.muted}>暂无数据</p>}
        </section>
        <section className={css.section} aria-label="类型明细">
          <h3>类型明细</h3>
          <div className={css.tableBox}>
            <table className={css.table}>
              <thead>
                <tr>
                  <th>类型</th>
                  <th>调用</th>
                  <th>Tokens</th>
                  <th>成本 USD</th>
                  <th>平均延迟</th>
                </tr>
              </thead>
              <tbody>
                {summary?.by_type.length ? (
                  summary.by_type.map((t) => (
                    <tr key={t.type}>
                      <td>
                        <span className={css.dot} style={{ background: typeColor(t.type) }} /> {typeLabel(t.type)}
                      </td>
                      <td>{t.count}</td>
                      <td>{grouped(t.total_tokens)}</td>
                      <td>{usd(t.cost_usd)}</td>
                      <td>{Math.round(t.avg_latency_ms)} ms</td>
                    </tr>
                  ))
                ) : (
                  <tr>
                    <td colSpan={5}>暂无数据</td>
                  </tr>
                )}
              </tbody>
            </table>
          </div>
        </section>
      </div>
      <section className={css.section} aria-label="历史记录">
        <div className={css.row}>
          <h3>历史记录</h3>
          <select aria-label="类型筛选" value={type} onChange={(e) => refilter(() => setType(e.target.value))}>
            <option value="">全部类型</option>
            <option value="title">取标题</option>
            <option value="summary">写摘要</option>
          </select>
          <select aria-label="状态筛选" value={status} onChange={(e) => refilter(() => setStatus(e.target.value))}>
            <option value="">全部状态</option>
            <option value="ok">成功</option>
            <option value="failed">失败</option>
          </select>
        </div>
        {records.length === 0 && !loading ? (
          <p className={css.muted}>没有匹配的记录</p>
        ) : (
          <ul className={css.page} style={{ padding: 0 }} aria-label="记录列表">
            {records.map((r) => (
              <li key={r.id} className={css.row} style={{ cursor: "pointer" }} onClick={() => setSelected(r)}>
                <span className={css.dot} style={{ background: typeColor(r.type) }} />
                <span>{typeLabel(r.type)}</span>
                <span className={css.grow}>{r.topic || r.output_preview || "—"}</span>
                <span className={css.muted}>{r.total_tokens}t</span>
                <span className={css.muted}>{usd(r.cost_usd)}</span>
                <span className={`${css.badge} ${r.status === "ok" ? css.ok : css.bad}`}>{r.status === "ok" ? "成功" : "失败"}</span>
              </li>
            ))}
          </ul>
        )}
        {total > STATS_PAGE_SIZE && (
          <Pager words page={page} pageCount={pages} total={total} onPage={setPage} />
        )}
      </section>
      {selected && <Drawer record={selected} onClose={() => setSelected(null)} />}
    </div>
  );
}
