import { useCallback, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { CheckCircle2, Circle, Clock, Flag, Info, ListChecks, Loader2, XCircle, type LucideIcon } from "lucide-react";
import { usePublishTaskStore } from "../stores/publishTasks";
import {
  STATUS_LABELS,
  accountSummary,
  contentTypeName,
  isActive,
  overallPercent,
  rowTail,
  taskPercent,
  type TrayTask,
} from "../stores/publishTray";
import { useOutsidePress } from "./useOutside";
import css from "./frame.module.css";

// The status mark carries the status label, which the row's right end gives as a figure.
const MARK_CLASS: Record<TrayTask["status"], string> = {
  queued: css.dotInfo,
  connecting: css.dotInfo,
  publishing: css.dotInfo,
  cancelling: css.dotInfo,
  cancelled: css.dotInfo,
  finished: css.dotSuccess,
  partial: css.dotWarning,
  error: css.dotError,
};

const ENTRY_MARKS: Record<string, { icon: LucideIcon; label: string; className: string }> = {
  success: { icon: CheckCircle2, label: "成功", className: css.markSuccess },
  error: { icon: XCircle, label: "失败", className: css.markError },
  wait: { icon: Clock, label: "等待", className: css.markWarning },
  info: { icon: Info, label: "信息", className: css.markInfo },
  finish: { icon: Flag, label: "完成", className: css.markSuccess },
};
const NEUTRAL_MARK = { icon: Circle, label: "事件", className: css.markNeutral };

function EntryMark({ type }: { type: string }) {
  const mark = Object.hasOwn(ENTRY_MARKS, type) ? ENTRY_MARKS[type] : NEUTRAL_MARK;
  return (
    <span className={`${css.entryMark} ${mark.className}`} role="img" aria-label={mark.label}>
      <mark.icon size={12} aria-hidden />
    </span>
  );
}

function TaskRow({ task, onDone }: { task: TrayTask; onDone: () => void }) {
  const [open, setOpen] = useState(false);
  const navigate = useNavigate();
  const cancel = usePublishTaskStore((s) => s.cancel);
  const active = isActive(task.status);
  const successes = task.results.filter((r) => r.success).length;
  const failures = task.results.length - successes;
  const spinning = task.status === "publishing" || task.status === "cancelling";
  return (
    <li className={css.taskRow}>
      <button type="button" className={css.taskHead} aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className={css.statusMark} role="img" aria-label={STATUS_LABELS[task.status]} title={STATUS_LABELS[task.status]}>
          {spinning ? <Loader2 size={12} className="spin" aria-hidden /> : <span className={`${css.dot} ${MARK_CLASS[task.status]}`} />}
        </span>
        <span className={css.bellText}>
          {contentTypeName(task.contentType)} #{task.contentId} · {accountSummary(task.accountNames)}
        </span>
        <span className={css.resultMeta}>{rowTail(task)}</span>
      </button>
      {open && (
        <div className={css.taskBody}>
          {active && <progress max={100} value={taskPercent(task)} aria-label={STATUS_LABELS[task.status]} />}
          {task.status === "queued" && (
            <p>排队位置：第 {task.queuePosition ?? "?"} 位，等待前序任务完成...</p>
          )}
          {(task.status === "finished" || task.status === "partial") && (
            <p>
              成功 {successes}
              {failures > 0 && ` 失败 ${failures}`}
            </p>
          )}
          {task.status !== "queued" &&
            (task.events.length === 0 ? (
              <p>等待事件...</p>
            ) : (
              <ul>
                {task.events.slice(-30).map((e, i) => (
                  <li key={i} data-type={e.event_type}>
                    <EntryMark type={e.event_type} /> <span>{e.msg || e.event_type}</span>{" "}
                    <time>{new Date(e.timestamp).toLocaleTimeString("zh-CN", { hour12: false })}</time>
                  </li>
                ))}
              </ul>
            ))}
          {active && (
            <button type="button" disabled={task.status === "cancelling"} onClick={() => void cancel(task.taskId)}>
              {task.status === "cancelling" ? "取消中..." : "取消发布"}
            </button>
          )}
          {task.status === "queued" && (
            <button type="button" onClick={() => void cancel(task.taskId)}>
              移除队列
            </button>
          )}
          {(task.status === "finished" || task.status === "partial") && (
            <button
              type="button"
              onClick={() => {
                onDone();
                navigate("/publish");
              }}
            >
              查看记录
            </button>
          )}
        </div>
      )}
    </li>
  );
}

export function PublishTaskTray() {
  const tasks = usePublishTaskStore((s) => s.tasks);
  const dispatch = usePublishTaskStore((s) => s.dispatch);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(root, open, close);
  const anyActive = tasks.some((t) => isActive(t.status));
  const percent = overallPercent(tasks);
  return (
    <div className={css.bellRoot} ref={root}>
      <button
        type="button"
        className={css.bell}
        aria-label={anyActive ? `发布中 ${percent}%` : "任务进度"}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {anyActive ? (
          <>
            <Loader2 size={14} className="spin" aria-hidden />
            <span>{percent}%</span>
          </>
        ) : (
          <ListChecks size={16} aria-hidden />
        )}
        {!anyActive && tasks.length > 0 && <span className={css.bellDot} />}
      </button>
      {open && (
        <div className={css.bellPanel} role="dialog" aria-label="任务进度">
          <h2 className={css.panelTitle}>
            任务进度
            {tasks.length > 0 && (
              <button type="button" className={css.linkButton} onClick={() => dispatch({ type: "clear" })}>
                清空
              </button>
            )}
          </h2>
          {tasks.length === 0 ? (
            <div className={css.searchNote}>暂无发布任务</div>
          ) : (
            <ul className={css.bellList}>
              {tasks.map((t) => (
                <TaskRow key={t.taskId} task={t} onDone={close} />
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
