import { useState, type ReactNode } from "react";
import { coverSrc } from "../../pages/content/labels";
import { useDaemonPort } from "../../stores/daemonPort";
import { Button } from "../../components/ui";
import css from "./content.module.css";

export const COVER_LIMIT = 3;

export interface ThumbPickerProps {
  covers: string[];
  // Shown before the label, such as the field's position in a form.
  lead?: ReactNode;
  hint?: string;
  warning?: string;
  disabled?: boolean;
  onPickLocal(): void;
  onRemove(index: number): void;
  // Article images offered as covers; those already chosen are left out.
  candidates?: string[];
  onPickCandidate?(src: string): void;
  onAiGenerate?(): void;
}

// Up to three covers; a click on one removes it. Adding is offered only below the limit.
export function ThumbPicker({
  covers,
  lead,
  hint,
  warning,
  disabled,
  onPickLocal,
  onRemove,
  candidates,
  onPickCandidate,
  onAiGenerate,
}: ThumbPickerProps) {
  const [panelOpen, setPanelOpen] = useState(false);
  const port = useDaemonPort();
  const room = covers.length < COVER_LIMIT;
  const offered = (candidates ?? []).filter((c) => !covers.includes(c));
  return (
    <div className={css.thumbPicker}>
      <div className={css.fieldHead}>
        {lead}
        <span>封面图</span>
        {hint && <span className={css.hint}>{hint}</span>}
      </div>
      <div className={css.covers}>
        {covers.map((c, i) => (
          <button
            key={`${c}-${i}`}
            type="button"
            className={css.cover}
            title="点击移除"
            aria-label={`移除封面 ${i + 1}`}
            disabled={disabled}
            onClick={() => onRemove(i)}
          >
            <img src={coverSrc(c, port) ?? ""} alt="" />
            {covers.length > 1 && i === 0 && <span className={css.badge}>主图</span>}
          </button>
        ))}
      </div>
      {room && (
        <div className={css.coverActions}>
          <Button disabled={disabled} onClick={onPickLocal}>
            从本地选择
          </Button>
          {offered.length > 0 && onPickCandidate && (
            <Button disabled={disabled} aria-expanded={panelOpen} onClick={() => setPanelOpen((o) => !o)}>
              从文章图片选择
            </Button>
          )}
          {onAiGenerate && (
            <Button disabled={disabled} onClick={onAiGenerate}>
              AI 生成封面
            </Button>
          )}
        </div>
      )}
      {room && panelOpen && offered.length > 0 && onPickCandidate && (
        <div className={css.candidatePanel} role="group" aria-label="文章图片">
          <div className={css.hint}>{`点击选择（最多 ${COVER_LIMIT} 张）`}</div>
          <div className={css.covers}>
            {offered.map((c) => (
              <button
                key={c}
                type="button"
                className={css.cover}
                disabled={disabled}
                onClick={() => {
                  onPickCandidate(c);
                  if (covers.length + 1 >= COVER_LIMIT) setPanelOpen(false);
                }}
              >
                <img src={coverSrc(c, port) ?? ""} alt="" />
              </button>
            ))}
          </div>
        </div>
      )}
      <p className={css.note}>
        部分平台仅支持 <strong>1 张</strong>封面，多张时默认使用<strong>第一张</strong>
      </p>
      {warning && <p className={css.warning}>{warning}</p>}
    </div>
  );
}
