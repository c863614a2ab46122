import { useCallback, useEffect, useRef, useState } from "react";
import { CheckCircle2 } from "lucide-react";
import { errorText, invoke } from "../../bridge";
import { listenEvent } from "../../events";
import { PandocInstallGuide } from "../../components/pandoc-install-guide";
import { usePandocStore } from "../../stores/pandoc";
import { contentTypeName, toLogEntry } from "../../stores/publishTray";
import { contentTitle } from "../../stores/publishRecords";
import { AccountStep } from "./AccountStep";
import { SettingsStep } from "./SettingsStep";
import { OptionsStep } from "./OptionsStep";
import { LogStep, ResultStep } from "./LogStep";
import {
  beginPublish,
  buildRequest,
  contentFromSearch,
  follow,
  followAccepted,
  followRefused,
  followStarting,
  idleFollower,
  initialWizard,
  MISSING_CONTENT,
  onTaskEvent,
  startAccepted,
  startFailed,
  STEPS,
  type Follower,
  type Step,
  type TaskEvent,
  type WizardState,
} from "./wizard";
import css from "./publish.module.css";

export const CLOSE_AFTER_SUBMIT_MS = 1500;

// The item the window publishes, by its kind and title; the window may be switched to another
// item by a second 发布, so it says which one it holds.
function ItemName({ contentId, contentType }: { contentId: number; contentType: string }) {
  const [named, setNamed] = useState<{ id: number; title: string | null } | null>(null);
  useEffect(() => {
    let current = true;
    contentTitle(contentId)
      .catch(() => null)
      .then((title) => current && setNamed({ id: contentId, title }));
    return () => {
      current = false;
    };
  }, [contentId]);
  const kind = contentTypeName(contentType);
  const text =
    named?.id !== contentId ? "加载中…" : named.title ? `${kind} · ${named.title}` : `${kind} #${contentId}`;
  return (
    <p className={css.flowItem} role="note" aria-label="发布内容" title={text}>
      {text}
    </p>
  );
}

export interface PublishWindowPageProps {
  search?: string;
  now?: () => Date;
  closeWindow?: () => void;
}

const closeOwnWindow = () => {
  void invoke("plugin:window|close").catch(() => undefined);
};

export default function PublishWindowPage({
  search = window.location.search,
  now = () => new Date(),
  closeWindow = closeOwnWindow,
}: PublishWindowPageProps) {
  const [state, setState] = useState<WizardState>(() => {
    const item = contentFromSearch(search);
    return item ? initialWizard(item.contentId, item.contentType) : initialWizard();
  });
  const stateRef = useRef(state);
  stateRef.current = state;
  const follower = useRef<Follower>(idleFollower);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const nowRef = useRef(now);
  nowRef.current = now;
  const closeRef = useRef(closeWindow);
  closeRef.current = closeWindow;

  const update = useCallback((fn: (s: WizardState) => WizardState) => {
    setState((s) => {
      const next = fn(s);
      stateRef.current = next;
      return next;
    });
  }, []);

  const deliver = useCallback(
    (events: TaskEvent[]) => {
      for (const ev of events) {
        if (ev.type === "event" && ev.entry.event_type === "pandoc") {
          usePandocStore.getState().openGuide();
          continue;
        }
        update((s) => onTaskEvent(s, ev, nowRef.current().getTime()));
      }
    },
    [update],
  );

  const receive = useCallback(
    (ev: TaskEvent) => {
      const r = follow(follower.current, ev);
      follower.current = r.follower;
      deliver(r.deliver);
    },
    [deliver],
  );

  useEffect(() => {
    const offs = [
      listenEvent("publish:connected", (p) => receive({ type: "connected", taskId: p.taskId })),
      listenEvent("publish:event", (p) => receive({ type: "event", entry: toLogEntry(p) })),
      listenEvent("publish:finished", (p) => receive({ type: "finished", taskId: p.taskId, data: p.data })),
      listenEvent("publish:cancelled", (p) => receive({ type: "cancelled", taskId: p.taskId })),
      listenEvent("publish:error", (p) => receive({ type: "error", taskId: p.taskId, message: p.message })),
      listenEvent("publish:content-changed", (p) => {
        const status = stateRef.current.status;
        if (status === "publishing" || status === "cancelling") return;
        // The countdown of the last publish was for that item: the new one's window stays.
        clearTimeout(closeTimer.current);
        follower.current = idleFollower;
        update(() => initialWizard(p.contentId, p.contentType));
      }),
      listenEvent("app:logout", () => closeRef.current()),
    ];
    // The window is going away: nothing of this publish may linger.
    const onHide = () => update(() => initialWizard());
    window.addEventListener("pagehide", onHide);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener("pagehide", onHide);
      clearTimeout(closeTimer.current);
    };
  }, [receive, update]);

  const start = async () => {
    const s = stateRef.current;
    if (s.status === "publishing" || s.contentId === null || s.contentType === null) return;
    const request = buildRequest(s);
    update(beginPublish);
    follower.current = followStarting(follower.current);
    try {
      const taskId = await invoke("start_publish", { contentType: s.contentType, contentId: s.contentId, request });
      const r = followAccepted(follower.current, taskId);
      follower.current = r.follower;
      update((cur) => startAccepted(cur, taskId));
      clearTimeout(closeTimer.current);
      closeTimer.current = setTimeout(() => closeRef.current(), CLOSE_AFTER_SUBMIT_MS);
      deliver(r.deliver);
    } catch (error) {
      follower.current = followRefused(follower.current);
      update((cur) => startFailed(cur, errorText(error), nowRef.current().getTime()));
    }
  };

  const cancel = () => {
    const s = stateRef.current;
    if (!s.taskId || (s.status !== "publishing" && s.status !== "cancelling")) return;
    update((cur) => ({ ...cur, status: "cancelling" }));
    invoke("cancel_publish", { taskId: s.taskId }).catch(() => undefined);
  };

  const goTo = (step: Step) => update((s) => ({ ...s, step }));

  if (state.contentId === null || state.contentType === null) {
    return (
      <main className={css.page}>
        <p className={css.missing}>{MISSING_CONTENT}</p>
      </main>
    );
  }

  if (state.status === "submitted") {
    return (
      <main className={css.page}>
        <div className={css.submitted} role="status">
          <CheckCircle2 size={40} aria-hidden />
          <h2>发布任务已提交</h2>
          <p>请在主窗口右下角查看发布进度</p>
        </div>
        <PandocInstallGuide />
      </main>
    );
  }

  const current = STEPS[state.step - 1];
  return (
    <main className={css.page}>
      <aside className={css.steps}>
        <h1 className={css.flowTitle}>发布流程</h1>
        <ItemName contentId={state.contentId} contentType={state.contentType} />
        <p className={css.flowSubtitle}>{current.subtitle}</p>
        <ol className={css.stepList}>
          {STEPS.map((s) => (
            <li key={s.step} className={s.step === state.step ? css.stepActive : s.step < state.step ? css.stepDone : css.step} aria-current={s.step === state.step ? "step" : undefined}>
              <span className={css.stepNo}>{s.step}</span>
              <span>
                <span className={css.stepLabel}>{s.label}</span>
                <span className={css.stepLine}>{s.line}</span>
              </span>
            </li>
          ))}
        </ol>
      </aside>
      <section className={css.body}>
        {state.step === 1 && <AccountStep state={state} update={update} onNext={() => goTo(2)} />}
        {state.step === 2 && <SettingsStep state={state} update={update} onBack={() => goTo(1)} onNext={() => goTo(3)} />}
        {state.step === 3 && <OptionsStep state={state} update={update} now={now} onBack={() => goTo(2)} onStart={() => void start()} />}
        {state.step === 4 && <LogStep state={state} onCancel={cancel} />}
        {state.step === 5 && <ResultStep state={state} onRestart={() => update(() => initialWizard())} />}
      </section>
      <PandocInstallGuide />
    </main>
  );
}
