import { useEffect, useState } from "react";
import { Plus } from "lucide-react";
import { errorText, type FingerprintTemplate } from "../../bridge";
import { Button, Dialog, EmptyState, InlineConfirm, Input } from "../../components/ui";
import {
  emptyForm,
  Field,
  FingerprintFieldsEditor,
  formFromTemplate,
  GuideLink,
  PLATFORMS,
  templateArgsFromForm,
  useFingerprintTemplateStore,
  type FingerprintForm,
} from "../../components/fingerprint-fields-editor";
import pages from "../pages.module.css";
import css from "../proxy/proxy.module.css";

export const DELETE_CONFIRM_MS = 3000;

type PlatformFilter = "" | (typeof PLATFORMS)[number]["value"];

export function platformCounts(list: FingerprintTemplate[]) {
  const counts: Record<string, number> = { "": list.length };
  for (const p of PLATFORMS) counts[p.value] = list.filter((t) => t.platform === p.value).length;
  return counts;
}

export function brandCount(list: FingerprintTemplate[]): number {
  return new Set(list.map((t) => t.brand)).size;
}

function TemplateDialog({ editing, open, onClose }: { editing: FingerprintTemplate | null; open: boolean; onClose(): void }) {
  const [name, setName] = useState("");
  const [form, setForm] = useState<FingerprintForm>(emptyForm);
  const [advanced, setAdvanced] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (!open) return;
    setName(editing?.name ?? "");
    setForm(editing ? formFromTemplate(editing) : emptyForm());
    setAdvanced(false);
    setProblem(null);
  }, [open, editing]);

  const save = async () => {
    if (name.trim() === "") {
      setProblem("模板名称不能为空");
      return;
    }
    setSaving(true);
    setProblem(null);
    try {
      const store = useFingerprintTemplateStore.getState();
      const args = templateArgsFromForm(name, form);
      if (editing) await store.updateTemplate(editing.id, args);
      else await store.createTemplate(args);
      onClose();
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title={editing ? "编辑模板" : "新建模板"}>
      <div className={css.form}>
        <Field label="模板名称">
          <Input value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <FingerprintFieldsEditor value={form} onChange={setForm} advancedOpen={advanced} onAdvancedOpenChange={setAdvanced} />
        {problem && <span className={css.error}>{problem}</span>}
        <div className={css.footer}>
          <GuideLink />
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={saving} onClick={() => void save()}>
            保存
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

const platformLabel = (value: string) => PLATFORMS.find((p) => p.value === value)?.label ?? value;

export default function FingerprintTemplatesPage() {
  const list = useFingerprintTemplateStore((s) => s.list);
  const error = useFingerprintTemplateStore((s) => s.error);
  const [platform, setPlatform] = useState<PlatformFilter>("");
  const [dialog, setDialog] = useState<{ open: boolean; editing: FingerprintTemplate | null }>({ open: false, editing: null });

  useEffect(() => {
    void useFingerprintTemplateStore.getState().fetchTemplates();
  }, []);

  const counts = platformCounts(list);
  const shown = platform === "" ? list : list.filter((t) => t.platform === platform);
  const filters: { value: PlatformFilter; label: string }[] = [{ value: "", label: "全部" }, ...PLATFORMS];

  return (
    <div className={pages.page}>
      <div className={pages.pageHeader}>
        <h1 className={pages.pageTitle}>指纹模板</h1>
        <Button variant="primary" onClick={() => setDialog({ open: true, editing: null })}>
          <Plus size={14} />
          新建模板
        </Button>
      </div>
      <div className={css.stats}>
        {filters.map((f) => (
          <button key={f.value} type="button" className={css.stat} aria-pressed={platform === f.value} onClick={() => setPlatform(f.value)}>
            <strong>{counts[f.value]}</strong>
            <span>{f.label}</span>
          </button>
        ))}
        <div className={css.stat}>
          <strong>{brandCount(list)}</strong>
          <span>浏览器品牌</span>
        </div>
      </div>
      {error && (
        <div role="alert" className={css.banner}>
          {error}
        </div>
      )}
      {shown.length === 0 ? (
        <EmptyState>暂无指纹模板</EmptyState>
      ) : (
        <div className={css.cards}>
          {shown.map((t) => (
            <article key={t.id} className={css.proxyCard} aria-label={t.name}>
              <strong>{t.name}</strong>
              <span className={css.muted}>
                {platformLabel(t.platform)} · {t.brand}
                {t.fingerprint != null ? ` · 种子 ${t.fingerprint}` : ""}
              </span>
              {(t.lang || t.timezone) && (
                <span className={css.muted}>{[t.lang, t.timezone].filter(Boolean).join(" · ")}</span>
              )}
              <div className={css.actions}>
                <Button onClick={() => setDialog({ open: true, editing: t })}>编辑</Button>
                <InlineConfirm
                  label="删除"
                  question="删除?"
                  lapseMs={DELETE_CONFIRM_MS}
                  onConfirm={() => void useFingerprintTemplateStore.getState().deleteTemplate(t.id)}
                />
              </div>
            </article>
          ))}
        </div>
      )}
      <TemplateDialog open={dialog.open} editing={dialog.editing} onClose={() => setDialog({ open: false, editing: null })} />
    </div>
  );
}
