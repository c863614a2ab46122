import { useEffect, useRef } from "react";
import { Button } from "../../components/ui";
import type { LogEntry } from "../../stores/publishTray";
import { STATUS_LINES, type WizardState } from "./wizard";
import css from "./publish.module.css";

const clock = (ms: number) => new Date(ms).toLocaleTimeString("zh-CN", { hour12: false });

function entryText(e: LogEntry): string {
  if (e.msg !== null) return e.msg;
  if (e.data === null || e.data === undefined) return "";
  return typeof e.data === "string" ? e.data : JSON.stringify(e.data);
}

export function LogStep({ state, onCancel }: { state: WizardState; onCancel(): void }) {
  const end = useRef<HTMLLIElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "nearest" });
  }, [state.events.length]);

  const running = state.status === "publishing" || state.status === "cancelling";
  return (
    <div className={css.stepBody}>
      <div className={css.stepContent}>
        {state.status === "publishing" && <p className={css.banner}>可随时关闭此窗口，在主窗口右下角查看发布进度</p>}
        <div className={css.logHead}>
          <span role="status">{STATUS_LINES[state.status]}</span>
          <span className={css.muted}>{`${state.events.length} 条日志`}</span>
        </div>
        <ol className={css.log} aria-label="发布日志">
          {state.events.length === 0 && <li className={css.muted}>等待发布事件...</li>}
          {state.events.map((e, i) => (
            <li key={i} ref={i === state.events.length - 1 ? end : undefined} className={e.event_type === "error" ? css.logError : e.event_type === "success" ? css.logSuccess : undefined}>
              <time className={css.logTime}>{clock(e.timestamp)}</time>
              <span className={css.logType}>{e.event_type}</span>
              <span>{entryText(e)}</span>
            </li>
          ))}
        </ol>
      </div>
      {running && (
        <footer className={css.footer}>
          <Button variant="danger" disabled={state.status === "cancelling"} onClick={onCancel}>
            {state.status === "cancelling" ? "取消中..." : "取消发布"}
          </Button>
        </footer>
      )}
    </div>
  );
}

export function ResultStep({ state, onRestart }: { state: WizardState; onRestart(): void }) {
  const ok = state.results.filter((r) => r.success).length;
  return (
    <div className={css.stepBody}>
      <div className={css.stepContent}>
        <div className={css.figures}>
          <div>
            <span>总计</span>
            <strong>{state.results.length}</strong>
          </div>
          <div>
            <span>成功</span>
            <strong>{ok}</strong>
          </div>
          <div>
            <span>失败</span>
            <strong>{state.results.length - ok}</strong>
          </div>
        </div>
        {state.results.length === 0 ? (
          <p className={css.muted}>暂无发布结果</p>
        ) : (
          <ul className={css.results} aria-label="发布结果">
            {state.results.map((r, i) => (
              <li key={i}>
                <span>{r.name}</span>
                <span className={r.success ? css.ok : css.fail}>{r.success ? "成功" : "失败"}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
      <footer className={css.footer}>
        <Button variant="primary" onClick={onRestart}>
          重新发布
        </Button>
      </footer>
    </div>
  );
}
