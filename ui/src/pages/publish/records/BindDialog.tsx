import { useEffect, useRef, useState } from "react";
import { errorText, invoke, type IdentityCandidate } from "../../../bridge";
import { Button, Dialog, Input } from "../../../components/ui";
import type { RecordInfo } from "../recordInfo";
import { ackFor, bindRequest, candidateSource, isVersionConflict, VERSION_CONFLICT_TEXT } from "./records";
import pages from "../../pages.module.css";
import css from "./records.module.css";

async function candidatesOf(rid: number): Promise<IdentityCandidate[]> {
  const list = await invoke("get_identity_candidates", { rid });
  return Array.isArray(list) ? list : [];
}

// `info` is the latest read of the result, so a re-read after a conflict sends its new version.
export function BindDialog({
  info,
  onClose,
  reread,
}: {
  info: RecordInfo & { id: number };
  onClose(): void;
  reread(): Promise<void>;
}) {
  const rid = info.id;
  const [candidates, setCandidates] = useState<IdentityCandidate[]>([]);
  const [chosen, setChosen] = useState<IdentityCandidate | null>(null);
  const [typed, setTyped] = useState("");
  const [ack, setAck] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const loadCandidates = async () => {
    try {
      const list = await candidatesOf(rid);
      if (!alive.current) return;
      setCandidates(list);
      const first = list[0] ?? null;
      setChosen(first);
      setAck(ackFor(first));
    } catch (e) {
      if (alive.current) setMessage(errorText(e));
    }
  };

  useEffect(() => {
    void loadCandidates();
    // One load per opened result; a conflict reloads on its own.
  }, [rid]);

  const choose = (c: IdentityCandidate) => {
    setChosen(c);
    setAck(!c.verified);
  };

  const confirm = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await invoke("bind_record_identity", { rid, request: bindRequest(info, chosen, typed, ack) });
      onClose();
      await reread();
    } catch (e) {
      const text = errorText(e);
      if (isVersionConflict(text)) {
        await reread();
        await loadCandidates();
        if (alive.current) setMessage(VERSION_CONFLICT_TEXT);
      } else if (alive.current) setMessage(text);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && onClose()}
      title="绑定平台作品"
      description="选择已发现的候选作品，或粘贴平台作品 ID / 链接。"
    >
      <ul className={css.candidates} aria-label="候选作品">
        {candidates.map((c, i) => (
          <li key={c.id ?? `i${i}`}>
            <button type="button" className={css.candidate} aria-pressed={chosen === c} onClick={() => choose(c)}>
              <div>{c.work_id}</div>
              <div className={css.muted}>
                {`置信度 ${c.confidence}`} · {c.verified ? "已验证账号归属" : "尚未验证账号归属"} · {candidateSource(c.source)}
              </div>
            </button>
          </li>
        ))}
      </ul>
      <Input
        placeholder="作品 ID 或 https://..."
        aria-label="作品 ID 或链接"
        value={typed}
        onChange={(e) => {
          setTyped(e.target.value);
          setChosen(null);
        }}
      />
      <label className={css.check}>
        <input type="checkbox" checked={ack} onChange={(e) => setAck(e.target.checked)} />
        我确认在无法验证账号归属时仍绑定该作品
      </label>
      {message && (
        <div className={pages.errorBanner} role="alert">
          {message}
        </div>
      )}
      <div className={css.dialogActions}>
        <Button variant="ghost" onClick={onClose}>
          取消
        </Button>
        <Button
          variant="primary"
          busy={busy}
          disabled={!chosen && typed.trim() === ""}
          onClick={() => void confirm()}
        >
          确认绑定
        </Button>
      </div>
    </Dialog>
  );
}
