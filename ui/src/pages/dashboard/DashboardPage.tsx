import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";
import { RefreshCw } from "lucide-react";
import type { DashboardData, OverviewData } from "../../bridge";
import { Choices } from "../../components/choices";
import { listenEvent } from "../../events";
import { LineChart } from "../../components/line-chart";
import { Button } from "../../components/ui";
import { accountNameOf, notificationAge } from "../../frame/NotificationBell";
import { useAuthStore } from "../../stores/auth";
import { useDashboardStore } from "../../stores/dashboard";
import { useNotificationStore } from "../../stores/notifications";
import { recordStatusLabel, recordTitle, typeLabel } from "../publish/records/records";
import {
  greetingLine,
  loggedOut,
  loggedPercent,
  NOTIFICATIONS_FIRST,
  NOTIFICATIONS_MORE,
  publishShares,
  recordAge,
  ringTone,
  successRate,
  TREND_CHOICES,
  weekLine,
  type TrendKey,
} from "./dashboard";
import pages from "../pages.module.css";
import css from "./dashboard.module.css";

const ARTICLES = "/content/articles";
const ACCOUNTS = "/accounts/manage";

function Figure({ title, value }: { title: string; value: number | undefined }) {
  return (
    <div className={css.figure} role="group" aria-label={title}>
      <span className={css.muted}>{title}</span>
      <strong>{value ?? "—"}</strong>
    </div>
  );
}

function PublishCard({ data }: { data: DashboardData["publish_data"] }) {
  const navigate = useNavigate();
  if (data.count === 0) {
    return (
      <section className={css.card} aria-label="发布状态">
        <h2>发布状态</h2>
        <p className={css.muted}>还没有发布记录</p>
        <Button variant="primary" onClick={() => navigate(ARTICLES)}>
          去发布
        </Button>
      </section>
    );
  }
  const shares = publishShares(data);
  return (
    <section className={`${css.card} ${css.clickable}`} aria-label="发布状态" onClick={() => navigate("/publish")}>
      <h2>发布状态</h2>
      <div className={css.big}>{successRate(data)}%</div>
      <div className={css.muted}>{`发布成功率 · 共 ${data.count} 次`}</div>
      <div className={css.triple}>
        {shares.map((s) => (
          <div key={s.key} role="group" aria-label={s.label}>
            <span className={css.muted}>{s.label}</span>
            <strong>{s.value}</strong>
          </div>
        ))}
      </div>
      <div className={css.bar} role="img" aria-label={shares.map((s) => `${s.label} ${s.percent}%`).join("，")}>
        {shares
          .filter((s) => s.percent > 0)
          .map((s) => (
            <span key={s.key} className={css[s.key]} style={{ width: `${s.percent}%` }} />
          ))}
      </div>
    </section>
  );
}

const RING_CLASS = { success: css.ringSuccess, warning: css.ringWarning, error: css.ringError };

function Ring({ percent }: { percent: number }) {
  const r = 30;
  const around = 2 * Math.PI * r;
  return (
    <svg width={76} height={76} viewBox="0 0 76 76" role="img" aria-label={`已登录 ${percent}%`}>
      <circle cx={38} cy={38} r={r} fill="none" stroke="var(--border)" strokeWidth={8} />
      <circle
        cx={38}
        cy={38}
        r={r}
        fill="none"
        strokeWidth={8}
        className={RING_CLASS[ringTone(percent)]}
        strokeDasharray={`${(around * percent) / 100} ${around}`}
        transform="rotate(-90 38 38)"
      />
      <text x={38} y={43} textAnchor="middle" fontSize={14} fill="currentColor">
        {percent}%
      </text>
    </svg>
  );
}

function AccountCard({ data }: { data: DashboardData["account_data"] }) {
  const navigate = useNavigate();
  if (data.count === 0) {
    return (
      <section className={css.card} aria-label="账号状态">
        <h2>账号状态</h2>
        <p className={css.muted}>还没有添加账号</p>
        <Button variant="primary" onClick={() => navigate(ACCOUNTS)}>
          添加账号
        </Button>
      </section>
    );
  }
  const out = loggedOut(data);
  return (
    <section className={`${css.card} ${css.clickable}`} aria-label="账号状态" onClick={() => navigate(ACCOUNTS)}>
      <h2>账号状态</h2>
      <div className={css.ringRow}>
        <Ring percent={loggedPercent(data)} />
        <div>
          <div className={css.big}>{`${data.logged} / ${data.count}`}</div>
          <div className={css.muted}>已登录 / 总账号</div>
        </div>
        <div>
          <div>
            <span className={css.muted}>连接平台 </span>
            <strong>{data.plat_count}</strong>
          </div>
          {out > 0 && (
            <div>
              <span className={css.muted}>未登录账号 </span>
              <strong>{out}</strong>
            </div>
          )}
        </div>
      </div>
    </section>
  );
}

function RecentCard() {
  const navigate = useNavigate();
  const recent = useDashboardStore((s) => s.recent);
  const titles = useDashboardStore((s) => s.titles);
  const titlesLoading = useDashboardStore((s) => s.titlesLoading);
  const title = (r: (typeof recent)[number]) => {
    const id = r.content_id;
    if (typeof id === "number" && Object.hasOwn(titles, id)) return titles[id];
    return titlesLoading ? "加载中..." : recordTitle(r, titles);
  };
  return (
    <section className={css.card} aria-label="最近发布">
      <h2>
        最近发布
        <Button variant="ghost" onClick={() => navigate("/publish")}>
          查看全部
        </Button>
      </h2>
      {recent.length === 0 ? (
        <>
          <p className={css.muted}>暂无发布记录</p>
          <Button onClick={() => navigate(ARTICLES)}>创建内容</Button>
        </>
      ) : (
        <ul className={css.list}>
          {recent.map((r, i) => (
            <li key={r.id ?? `i${i}`} className={css.item}>
              <button
                type="button"
                className={css.itemButton}
                onClick={() => typeof r.id === "number" && navigate(`/publish/${r.id}`)}
              >
                <div className={css.oneLine}>{title(r)}</div>
                <div className={`${css.muted} ${css.small}`}>
                  {[typeLabel(r.publish_type), recordAge(r), r.since ? `用时 ${r.since}` : null]
                    .filter(Boolean)
                    .join(" · ")}
                </div>
              </button>
              <span className={css.small}>{recordStatusLabel(r.status) ?? ""}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function TrendCard({ overview }: { overview: OverviewData }) {
  const [key, setKey] = useState<TrendKey>("read_num");
  if (overview.chart_data.length === 0) return null;
  const choice = TREND_CHOICES.find((c) => c.key === key)!;
  return (
    <section className={css.card} aria-label="近7日趋势">
      <h2>
        近7日趋势
        <Choices
          label="指标"
          options={TREND_CHOICES.map((c) => ({ label: c.label, value: c.key }))}
          value={key}
          onChoose={setKey}
        />
      </h2>
      <LineChart
        label="近7日趋势"
        data={overview.chart_data.map((d) => ({ date: d.date, [key]: d[key] }))}
        xKey="date"
        series={[{ key, name: choice.label, color: "#2563eb" }]}
        height={220}
      />
    </section>
  );
}

function ActivityCard() {
  const navigate = useNavigate();
  const items = useNotificationStore((s) => s.items);
  const [more, setMore] = useState(false);
  const shown = items.slice(0, more ? NOTIFICATIONS_MORE : NOTIFICATIONS_FIRST);
  return (
    <section className={css.card} aria-label="最近动态">
      <h2>
        最近动态
        {items.length > 0 && (
          <Button variant="ghost" onClick={() => void useNotificationStore.getState().clearAll()}>
            全部清除
          </Button>
        )}
      </h2>
      {items.length === 0 ? (
        <p className={css.muted}>暂无动态</p>
      ) : (
        <ul className={css.list}>
          {shown.map((n) => (
            <li key={n.id} className={css.item}>
              <div>
                <div>{n.body || n.title}</div>
                <div className={`${css.muted} ${css.small}`}>{notificationAge(n.timestamp)}</div>
              </div>
              {n.event_type === "logout" && (
                <Button
                  variant="ghost"
                  onClick={() => navigate(ACCOUNTS, { state: { highlightAccount: accountNameOf(n.data) } })}
                >
                  查看
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
      {!more && items.length > NOTIFICATIONS_FIRST && (
        <Button variant="ghost" onClick={() => setMore(true)}>
          查看更多
        </Button>
      )}
    </section>
  );
}

export default function DashboardPage() {
  const dashboard = useDashboardStore((s) => s.dashboard);
  const overview = useDashboardStore((s) => s.overview);
  const loading = useDashboardStore((s) => s.dashboardLoading);
  const error = useDashboardStore((s) => s.dashboardError);
  const name = useAuthStore((s) => s.user?.name);

  useEffect(() => {
    const load = () => void useDashboardStore.getState().load();
    load();
    // Content is saved, deleted and published in other windows and pages.
    const offs = (["content:created", "content:updated", "content:deleted", "publish:finished"] as const).map((name) =>
      listenEvent(name, load),
    );
    return () => offs.forEach((off) => off());
  }, []);

  const refresh = () => {
    void useDashboardStore.getState().load();
    void useNotificationStore.getState().load();
  };

  return (
    <div className={`${pages.page} ${css.root}`}>
      <div className={css.head}>
        <div>
          <h1>{greetingLine(new Date().getHours(), name)}</h1>
          {dashboard && <p className={css.muted}>{weekLine(dashboard)}</p>}
        </div>
        <Button disabled={loading} onClick={refresh}>
          <RefreshCw size={14} aria-hidden />
          刷新
        </Button>
      </div>
      {error && (
        <div className={pages.errorBanner} role="alert">
          {error}
        </div>
      )}
      <div className={css.figures}>
        <Figure title="内容总数" value={dashboard?.article_data.count} />
        <Figure title="本周新增" value={dashboard?.article_data.new_week} />
        <Figure title="发布次数" value={dashboard?.publish_data.count} />
        <Figure title="成功发布" value={dashboard?.publish_data.success} />
      </div>
      {dashboard && (
        <div className={css.cards}>
          <PublishCard data={dashboard.publish_data} />
          <AccountCard data={dashboard.account_data} />
        </div>
      )}
      <div className={css.cards}>
        <RecentCard />
        {overview && <TrendCard overview={overview} />}
      </div>
      <ActivityCard />
    </div>
  );
}
