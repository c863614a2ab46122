import { useEffect, useMemo, useRef, useState } from "react";
import { css as cssLanguage } from "@codemirror/lang-css";
import parseCss from "postcss/lib/parse";
import { Button } from "../components/ui";
import { ConfirmDialog } from "./ConfirmDialog";
import { SourceEditor } from "./SourceEditor";
import { useEditorStore } from "./store";
import { CUSTOM_CSS_TEMPLATE } from "./theme";

export const CSS_APPLY_MS = 300;
export const CSS_SAVE_MS = 1000;
export const CSS_STATUS_OK = "编辑后自动应用到预览（300ms 防抖）";

// The first line of the parser's complaint, or null for a sheet it accepts.
export function cssProblem(text: string): string | null {
  if (text.trim() === "") return null;
  try {
    parseCss(text);
    return null;
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    return message.split("\n")[0];
  }
}

export function CssPanel() {
  const stored = useEditorStore((s) => s.customCss);
  const [draft, setDraft] = useState(stored);
  const [status, setStatus] = useState<string | null>(CSS_STATUS_OK);
  const [confirming, setConfirming] = useState(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const language = useMemo(() => cssLanguage(), []);

  const cancel = () => {
    timers.current.forEach(clearTimeout);
    timers.current = [];
  };
  useEffect(() => setDraft(stored), [stored]);
  useEffect(() => cancel, []);

  const edit = (text: string) => {
    setDraft(text);
    cancel();
    timers.current = [
      setTimeout(() => {
        useEditorStore.getState().setCustomCss(text);
        const problem = cssProblem(text);
        setStatus(problem ? `CSS 语法错误：${problem}` : CSS_STATUS_OK);
      }, CSS_APPLY_MS),
      setTimeout(() => void useEditorStore.getState().saveCustomCssToRemote(text), CSS_SAVE_MS),
    ];
  };

  const reset = () => {
    cancel();
    setConfirming(false);
    useEditorStore.getState().setCustomCss(CUSTOM_CSS_TEMPLATE);
    void useEditorStore.getState().saveCustomCssToRemote(CUSTOM_CSS_TEMPLATE);
    setStatus(null);
  };

  return (
    <aside style={{ width: 360, display: "flex", flexDirection: "column", borderLeft: "1px solid var(--border, #e5e5e5)" }}>
      <header style={{ padding: "8px 12px" }}>
        <strong>自定义样式</strong>
        <div style={{ fontSize: 12, opacity: 0.7 }}>使用 var(--md-primary-color) 引用主题色</div>
      </header>
      <div style={{ flex: 1, minHeight: 0 }}>
        <SourceEditor value={draft} onChange={edit} language={language} testId="css-editor" />
      </div>
      <footer style={{ padding: "8px 12px", display: "flex", justifyContent: "space-between", gap: 8 }}>
        <span role="status" style={{ fontSize: 12 }}>
          {status ?? ""}
        </span>
        <Button onClick={() => setConfirming(true)}>重置为默认</Button>
      </footer>
      <ConfirmDialog
        open={confirming}
        title="重置为默认样式"
        confirmLabel="重置"
        variant="danger"
        onCancel={() => setConfirming(false)}
        onConfirm={reset}
      >
        <p>确定要把自定义样式恢复为默认模板吗？当前的修改将无法恢复。</p>
      </ConfirmDialog>
    </aside>
  );
}
