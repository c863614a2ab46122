import { useEffect, useState } from "react";
import { Button, Dialog, Input } from "../components/ui";
import { DEFAULT_IMAGE_ALT, fileStem, imageMarkdown, pickImageFile, uploadFailureText, uploadImageFile } from "./uploads";
import css from "./insert.module.css";

export type InsertTab = "table" | "link" | "image";

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.round(n)));

export function tableMarkdown(rows: number, cols: number): string {
  const r = clamp(rows, 1, 20);
  const c = clamp(cols, 1, 10);
  const line = (cells: string[]) => `|${cells.join("|")}|`;
  const lines = [
    line(Array.from({ length: c }, (_, i) => ` 列${i + 1} `)),
    line(Array.from({ length: c }, () => "---")),
    ...Array.from({ length: r }, () => line(Array.from({ length: c }, () => "   "))),
  ];
  return `\n${lines.join("\n")}\n`;
}

export function linkMarkdown(text: string, url: string): string {
  const u = url.trim();
  return `[${text.trim() || u}](${u})`;
}

function NumberField({ label, value, min, max, onChange }: { label: string; value: number; min: number; max: number; onChange(v: number): void }) {
  return (
    <label className={css.row}>
      <span>{label}</span>
      <Input
        type="number"
        min={min}
        max={max}
        value={value}
        onChange={(e) => {
          const n = Number(e.target.value);
          if (Number.isFinite(n)) onChange(clamp(n, min, max));
        }}
      />
    </label>
  );
}

function ImageTab({ onInsert }: { onInsert(text: string, block: boolean): void }) {
  const [url, setUrl] = useState("");
  const [alt, setAlt] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const choose = async () => {
    const path = await pickImageFile().catch(() => null);
    if (!path) return;
    setBusy(true);
    setError(null);
    try {
      setUrl(await uploadImageFile(path));
      setAlt((a) => (a === "" ? fileStem(path) : a));
    } catch (e) {
      setUrl("");
      setError(uploadFailureText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className={css.tab}>
      <Button busy={busy} onClick={() => void choose()}>
        选择本地图片…
      </Button>
      {error && (
        <p className={css.error} role="alert">
          {error}
        </p>
      )}
      {url && <div className={css.url}>{url}</div>}
      <label className={css.row}>
        <span>替代文字</span>
        <Input aria-label="替代文字" value={alt} onChange={(e) => setAlt(e.target.value)} />
      </label>
      <Button variant="primary" disabled={!url} onClick={() => onInsert(imageMarkdown(alt.trim() || DEFAULT_IMAGE_ALT, url), true)}>
        插入
      </Button>
    </div>
  );
}

// Table, link or uploaded image, inserted at the selection by the host.
export function InsertDialog({
  open,
  initialTab = "table",
  onOpenChange,
  onInsert,
}: {
  open: boolean;
  initialTab?: InsertTab;
  onOpenChange(open: boolean): void;
  // `block`: a picture, which stands on lines of its own.
  onInsert(text: string, block?: boolean): void;
}) {
  const [tab, setTab] = useState<InsertTab>(initialTab);
  const [rows, setRows] = useState(3);
  const [cols, setCols] = useState(3);
  const [text, setText] = useState("");
  const [url, setUrl] = useState("");
  useEffect(() => {
    if (open) setTab(initialTab);
  }, [open, initialTab]);
  const insert = (t: string, block = false) => {
    onInsert(t, block);
    onOpenChange(false);
  };
  const tabs: [InsertTab, string][] = [
    ["table", "表格"],
    ["link", "链接"],
    ["image", "图片"],
  ];
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="插入内容">
      <div role="tablist" className={css.tabs}>
        {tabs.map(([key, label]) => (
          <button key={key} type="button" role="tab" aria-selected={tab === key} onClick={() => setTab(key)}>
            {label}
          </button>
        ))}
      </div>
      {tab === "table" && (
        <div className={css.tab}>
          <NumberField label="行数" value={rows} min={1} max={20} onChange={setRows} />
          <NumberField label="列数" value={cols} min={1} max={10} onChange={setCols} />
          <Button variant="primary" onClick={() => insert(tableMarkdown(rows, cols))}>
            插入
          </Button>
        </div>
      )}
      {tab === "link" && (
        <div className={css.tab}>
          <label className={css.row}>
            <span>显示文字</span>
            <Input aria-label="显示文字" value={text} onChange={(e) => setText(e.target.value)} />
          </label>
          <label className={css.row}>
            <span>链接地址</span>
            <Input aria-label="链接地址" value={url} placeholder="https://" onChange={(e) => setUrl(e.target.value)} />
          </label>
          <Button variant="primary" disabled={url.trim() === ""} onClick={() => insert(linkMarkdown(text, url))}>
            插入
          </Button>
        </div>
      )}
      {tab === "image" && <ImageTab onInsert={insert} />}
    </Dialog>
  );
}
