import { useEffect, useRef, useState } from "react";
import { Trash2 } from "lucide-react";
import { invoke } from "../../bridge";
import { emitEvent } from "../../events";
import { Button } from "../../components/ui";
import css from "./content.module.css";

export const DELETE_ASK_MS = 3000;
export const DELETE_FAILED_MS = 2000;

type Phase = "idle" | "asking" | "busy" | "failed";

// The deletion itself reloads the page through the content event, so every
// window showing the item follows.
export function DeleteAction({ id, compact }: { id: number | undefined; compact: boolean }) {
  const [phase, setPhase] = useState<Phase>("idle");
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);
  useEffect(() => {
    if (phase !== "asking" && phase !== "failed") return;
    const t = setTimeout(() => setPhase("idle"), phase === "asking" ? DELETE_ASK_MS : DELETE_FAILED_MS);
    return () => clearTimeout(t);
  }, [phase]);

  const confirm = async () => {
    if (typeof id !== "number") return;
    setPhase("busy");
    try {
      await invoke("delete_article", { id });
    } catch {
      if (mounted.current) setPhase("failed");
      return;
    }
    if (mounted.current) setPhase("idle");
    await emitEvent("content:deleted", { id }).catch(() => undefined);
  };

  if (phase === "idle") {
    return (
      <Button variant="ghost" aria-label="删除" title="删除" onClick={() => setPhase("asking")}>
        <Trash2 size={14} />
      </Button>
    );
  }
  if (phase === "failed") return <span className={css.failed}>{compact ? "失败" : "删除失败"}</span>;
  return (
    <span className={css.confirm}>
      {compact ? "删除?" : "确认删除?"}
      <Button variant="danger" busy={phase === "busy"} onClick={() => void confirm()}>
        确认
      </Button>
      <Button variant="ghost" disabled={phase === "busy"} onClick={() => setPhase("idle")}>
        取消
      </Button>
    </span>
  );
}
