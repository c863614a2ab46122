import { kbStateBadge, useKbStatusStore, type KbState } from "../../kb/status";
import css from "./kb.module.css";

const COLOR: Record<KbState, string> = {
  starting: "#9ca3af",
  unauthenticated: "#f59e0b",
  "llm-not-configured": "#f43f5e",
  ready: "#10b981",
};
const PULSING = new Set<KbState>(["starting", "llm-not-configured"]);

export function KbStatusBadge({ compact }: { compact?: boolean }) {
  const state = useKbStatusStore((s) => s.state);
  const dot = (
    <span className={`${css.dot} ${PULSING.has(state) ? css.pulse : ""}`} style={{ background: COLOR[state], color: COLOR[state] }} />
  );
  if (compact)
    return (
      <span title={kbStateBadge[state]} aria-label={kbStateBadge[state]} data-state={state}>
        {dot}
      </span>
    );
  return (
    <span className={css.pill} aria-live="polite" data-state={state}>
      {dot}
      {kbStateBadge[state]}
    </span>
  );
}
