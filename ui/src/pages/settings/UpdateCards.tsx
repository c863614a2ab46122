import { useEffect, type ReactNode } from "react";
import { AlertCircle, ArrowUpCircle, Boxes, CheckCircle2, Download, RefreshCw, WifiOff, X } from "lucide-react";
import type { ComponentStatus } from "../../bridge";
import { Button, Card, Spinner } from "../../components/ui";
import { ProgressBar } from "../../components/update/ProgressBar";
import { usePandocStore } from "../../stores/pandoc";
import { useSettingsStore } from "../../stores/settings";
import { useSidecarUpdateStore } from "../../stores/sidecarUpdate";
import { restartApp } from "../../windows/UpdateDialog";
import css from "../../components/update/update.module.css";
import page from "../pages.module.css";

const COMPONENTS = [
  { key: "server", name: "quorvane_server", label: "主服务" },
  { key: "kb", name: "quorvane_kb", label: "知识库" },
] as const;

export function displayName(name: string): string {
  return COMPONENTS.find((c) => c.name === name)?.label ?? name;
}

type Tone = "plain" | "warning" | "error";
type Line = { tone: Tone; text: string; detail?: string };

function Status({ tone, text, detail }: Line) {
  const Icon = tone === "plain" ? CheckCircle2 : tone === "warning" ? ArrowUpCircle : AlertCircle;
  return (
    <>
      <div className={`${css.status} ${css[tone]}`}>
        <Icon size={14} aria-hidden />
        <span>{text}</span>
      </div>
      {detail && <div className={css.small}>{detail}</div>}
    </>
  );
}

const OFFLINE = "无法连接更新服务器，请检查网络";
// The HTTP library's words for a release host it cannot reach.
const UNREACHABLE = /resolve host|resolve proxy|could(?:n't| not) connect|failed to connect|connection (?:refused|reset|timed out)|timed? ?out|network is unreachable|no route to host/i;

function unreachableFailure(text: string): { prefix: string; detail: string } | null {
  const m = /^(拉取后端清单失败|检查更新失败): ([\s\S]*)$/.exec(text);
  if (!m || m[2].startsWith("HTTP ") || !UNREACHABLE.test(m[2])) return null;
  return { prefix: m[1], detail: m[2] };
}

// A release host that cannot be reached reads in the user's words under the failure's own prefix;
// the library's text moves to a detail line.
export function updateFailure(text: string): { text: string; detail?: string } {
  const f = unreachableFailure(text);
  return f ? { text: `${f.prefix}: ${OFFLINE}`, detail: f.detail } : { text };
}

// Offline is a state of the machine, not a fault of a component: the card says it once, calmly.
export const OFFLINE_STATE = "暂时无法连接更新服务器，联网后可再检查后端更新";
const offlineRow = (row: ComponentStatus | undefined) => !!row?.error && unreachableFailure(row.error) !== null;

// A build made without an update key cannot update itself: a state, not a failure.
const NO_UPDATE_KEY = "初始化更新器失败: 未配置更新公钥";
export const withoutUpdateKey = (message: string | undefined) => message === NO_UPDATE_KEY;

// The status line of one component's row: the first rule that applies.
export function componentLine(row: ComponentStatus | undefined, hasChecked: boolean): Line | null {
  if (!row || offlineRow(row)) return null;
  if (row.error) return { tone: "error", ...updateFailure(row.error) };
  if (!row.min_app_satisfied) return { tone: "warning", text: "该更新要求更高版本的应用，请使用整包升级" };
  if (row.update_available) return { tone: "warning", text: row.notes ? `发现新版本：${row.notes}` : "发现新版本" };
  if (hasChecked) return { tone: "plain", text: "已是最新" };
  return null;
}

export function BackendComponentsCard() {
  const s = useSidecarUpdateStore();
  useEffect(() => {
    const store = useSidecarUpdateStore.getState();
    void store.loadVersions();
    store.subscribeProgress();
  }, []);
  const checking = s.phase === "checking";
  const installing = s.phase === "installing";
  const installable = s.components.some((c) => c.update_available && c.min_app_satisfied);
  const report = s.lastReport;
  const showReport = report !== null && report.installed.length + report.failed.length > 0;
  const offline = s.components.find(offlineRow);

  return (
      <Card
        className={css.accent}
        title={
          <span id="backend-components-heading">
            <Boxes size={16} aria-hidden /> 后端组件
          </span>
        }
      >
        {COMPONENTS.map((c) => {
          const row = s.components.find((r) => r.name === c.name);
          const line = componentLine(row, s.hasChecked);
          return (
            <div key={c.key} className={css.block} data-testid={`component-${c.key}`}>
              <div className={css.line}>
                <strong>{c.label}</strong>
                <span className={css.small}>{c.name}</span>
                <span className={css.version}>
                  {s.versions[c.key] ?? "未知"}
                  {row?.update_available && row.latest_version && (
                    <span className={css.warning}>{` → ${row.latest_version}`}</span>
                  )}
                </span>
              </div>
              {line && <Status {...line} />}
              {installing && row?.update_available && (
                <ProgressBar percent={s.progress[c.name] ?? 0} label={`${c.label}下载进度`} />
              )}
            </div>
          );
        })}
        {offline && (
          <div className={`${css.status} ${css.plain}`} title={unreachableFailure(offline.error!)!.detail} data-testid="offline-state">
            <WifiOff size={14} aria-hidden />
            <span>{OFFLINE_STATE}</span>
          </div>
        )}
        <div className={css.footer}>
          <span>{installable ? "更新期间后端服务会短暂重启" : ""}</span>
          {installable && (
            <Button variant="primary" disabled={installing} onClick={() => void s.installBackendUpdate()}>
              {installing ? <Spinner size={14} /> : <Download size={14} aria-hidden />}
              {installing ? "更新中..." : "立即更新"}
            </Button>
          )}
          {installing && (
            <Button onClick={() => void s.cancelBackendUpdate()}>
              <X size={14} aria-hidden />
              取消
            </Button>
          )}
          <Button disabled={checking || installing} onClick={() => void s.checkBackendUpdate()}>
            {checking ? <Spinner size={14} /> : <RefreshCw size={14} aria-hidden />}
            {checking ? "检查中..." : "检查后端更新"}
          </Button>
        </div>
        {s.error && (
          <p className={css.error} role="alert">
            {s.error}
          </p>
        )}
        {showReport && (
          <div className={css.report} data-testid="install-report">
            {report.installed.map((i) => (
              <div key={`ok${i.name}`} className={css.plain}>{`${displayName(i.name)} 已更新到 ${i.to}`}</div>
            ))}
            {report.failed.map((f) => (
              <div key={`bad${f.name}`} className={css.error}>{`${displayName(f.name)} 更新失败：${f.error}`}</div>
            ))}
          </div>
        )}
      </Card>
  );
}

// The update row of the "关于" card.
export function AppUpdateControls() {
  const state = useSettingsStore((s) => s.updateState);
  const result = useSettingsStore((s) => s.updateResult);
  const ready = state === "installing";
  const keyless = result?.status === "check_failed" && withoutUpdateKey(result.message);
  const tone =
    result?.status === "check_failed" && !keyless ? css.error : result?.status === "update_available" ? css.warning : css.plain;
  let left: ReactNode = null;
  if (state === "downloading") {
    left = (
      <span className={css.status}>
        <Spinner size={14} /> 正在下载更新...
      </span>
    );
  } else if (ready) {
    left = <span>更新已就绪，重启后生效</span>;
  } else if (keyless) {
    left = <span className={tone}>此版本未配置更新公钥，不提供在线更新</span>;
  } else if (state === "done" && result) {
    const version = result.status === "update_available" && result.latest_version ? ` (${result.latest_version})` : "";
    const failure = updateFailure(result.message);
    left = (
      <>
        <span className={tone}>{failure.text + version}</span>
        {failure.detail && <span className={css.small}>{failure.detail}</span>}
      </>
    );
  }
  return (
    <div className={page.row} data-testid="app-update-row">
      <div className={page.rowText}>
        <strong>应用更新</strong>
        {left}
      </div>
      <div className={page.buttons}>
        {ready && (
          <Button variant="primary" onClick={restartApp}>
            重启应用
          </Button>
        )}
        {result?.status === "update_available" && state === "done" && (
          <Button variant="primary" onClick={() => useSettingsStore.getState().setShowUpdateDialog(true)}>
            立即更新
          </Button>
        )}
        {!ready && !keyless && (
          <Button
            disabled={state === "checking" || state === "downloading"}
            onClick={() => void useSettingsStore.getState().checkUpdate()}
          >
            {(state === "checking" || state === "downloading") && <Spinner size={14} />}
            {state === "checking" ? "检查中..." : state === "downloading" ? "更新中..." : "检查更新"}
          </Button>
        )}
      </div>
    </div>
  );
}

export function PandocCard() {
  const p = usePandocStore();
  useEffect(() => {
    const store = usePandocStore.getState();
    void store.loadStatus();
    store.subscribe();
  }, []);
  const installing = p.phase === "installing";
  const installed = p.status?.installed ?? false;
  return (
    <Card title="文档转换组件 (pandoc)">
      <div className={css.line}>
        <strong>文档导入 / 导出</strong>
        <span className={installed ? css.plain : css.warning}>{installed ? "已安装" : "未安装"}</span>
      </div>
      <p className={page.muted}>用于 Word/HTML/Markdown 等格式互转。未安装不影响其它功能；首次使用文档导入导出前需安装。</p>
      {installing && (
        <>
          <span className={css.small}>正在下载并安装到本地用户目录…</span>
          <ProgressBar percent={p.progress} label="pandoc 安装进度" />
        </>
      )}
      {p.status?.supported === false && <p className={css.warning}>当前平台暂无可用的 pandoc 安装包</p>}
      {p.error && (
        <p className={css.error} role="alert">
          {p.error}
        </p>
      )}
      <div className={css.footer}>
        <span />
        {installing && <Button onClick={() => void p.cancel()}>取消</Button>}
        {p.status?.supported !== false && (
          <Button variant="primary" disabled={installing} onClick={() => void p.install()}>
            {installing ? "安装中..." : installed ? "重新安装" : "安装 pandoc"}
          </Button>
        )}
      </div>
    </Card>
  );
}
