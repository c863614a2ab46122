import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { BookPlus } from "lucide-react";
import { errorText, invoke, type Article } from "../../bridge";
import { kbApi, useKbStatusStore, type KnowledgeBase } from "../../kb";
import { Button, Dialog, toast } from "../../components/ui";

interface KbImportContext {
  bases: KnowledgeBase[];
  importing: Set<number>;
  open(article: Article): void;
}

const Ctx = createContext<KbImportContext | null>(null);

export const IMPORT_NOTICE =
  "当前按正文内容去重：完全相同的正文不会重复入库；如果文章被修改后再次导入， 可能会作为新内容进入知识库，检索时出现相近片段，也会占用更多本地存储。";

// The text an article gives a knowledge base: its Markdown, else its description.
export async function importSource(article: Article) {
  const detail = await invoke("get_article", { id: article.id });
  const data = detail?.publish_data ?? null;
  const title = (data?.title || article.title || `内容 ${article.id}`).trim();
  const markdown = (data?.markdown ?? "").trim();
  const desc = (data?.desc || article.desc || "").trim();
  return markdown ? { title, content: markdown, content_type: "markdown" } : { title, content: desc, content_type: "text" };
}

export function KbImportProvider({ children, onImported }: { children: ReactNode; onImported(text: string | null): void }) {
  const currentKb = useKbStatusStore((s) => s.currentKb);
  const rebuilding = useKbStatusStore((s) => s.rebuildingIndexes);
  const [bases, setBases] = useState<KnowledgeBase[]>([]);
  const [importing, setImporting] = useState<Set<number>>(new Set());
  const [target, setTarget] = useState<Article | null>(null);
  const [selected, setSelected] = useState("");

  useEffect(() => {
    let left = false;
    kbApi.listKnowledgeBases().then(
      (r) => {
        if (left) return;
        setBases(r.list);
        const kb = useKbStatusStore.getState();
        if (!r.list.some((b) => b.id === kb.currentKb)) kb.setCurrentKb(r.list[0]?.id ?? null);
      },
      (e) => {
        if (!left) toast.error(`加载知识库失败：${errorText(e)}`);
      },
    );
    return () => {
      left = true;
    };
  }, [currentKb]);

  const open = (article: Article) => {
    if (bases.length === 0) {
      toast.error("请先创建知识库，再导入文章");
      return;
    }
    setSelected(bases.some((b) => b.id === currentKb) ? currentKb! : bases[0].id);
    setTarget(article);
  };

  const busy = target !== null && importing.has(target.id);
  const confirm = async () => {
    if (!target) return;
    if (!selected) {
      toast.error("请先创建或选择一个知识库");
      return;
    }
    const id = target.id;
    setImporting((s) => new Set(s).add(id));
    onImported(null);
    try {
      const src = await importSource(target);
      if (!src.content) {
        toast.error(`「${src.title}」没有可导入的正文`);
        return;
      }
      await kbApi.importArticle(selected, src);
      const name = bases.find((b) => b.id === selected)?.name ?? "知识库";
      onImported(`已导入「${src.title}」到 ${name}`);
      useKbStatusStore.getState().setCurrentKb(selected);
      setTarget(null);
    } catch (e) {
      toast.error(`导入知识库失败：${errorText(e)}`);
    } finally {
      setImporting((s) => {
        const next = new Set(s);
        next.delete(id);
        return next;
      });
    }
  };

  return (
    <Ctx.Provider value={{ bases, importing, open }}>
      {children}
      <Dialog
        open={target !== null}
        onOpenChange={(o) => !o && !busy && setTarget(null)}
        title="导入知识库"
        description="选择一个知识库，系统会把当前文章正文导入并建立检索分块。"
      >
        <div style={{ display: "grid", gap: 8 }}>
          <div>
            文章：{(target?.title ?? "").trim() || "（无标题）"}
          </div>
          <label style={{ display: "grid", gap: 4 }}>
            目标知识库
            <select value={selected} onChange={(e) => setSelected(e.target.value)}>
              {bases.map((b) => (
                <option key={b.id} value={b.id}>
                  {b.name}
                </option>
              ))}
            </select>
          </label>
          <p style={{ fontSize: 12, opacity: 0.75 }}>{IMPORT_NOTICE}</p>
          {rebuilding && <p role="alert">正在重建向量索引，导入功能暂时不可用</p>}
          <div style={{ display: "flex", justifyContent: "flex-end", gap: 8 }}>
            <Button variant="ghost" disabled={busy} onClick={() => setTarget(null)}>
              取消
            </Button>
            <Button variant="primary" disabled={rebuilding || !selected || busy} onClick={() => void confirm()}>
              {rebuilding ? "重建索引中…" : busy ? "导入中" : "确认导入"}
            </Button>
          </div>
        </div>
      </Dialog>
    </Ctx.Provider>
  );
}

export function KbImportButton({ article }: { article: Article }) {
  const ctx = useContext(Ctx);
  const rebuilding = useKbStatusStore((s) => s.rebuildingIndexes);
  if (!ctx || article.publish_type !== 1) return null;
  return (
    <Button
      variant="ghost"
      aria-label="导入知识库"
      title="导入知识库"
      disabled={rebuilding || ctx.importing.has(article.id)}
      onClick={() => ctx.open(article)}
    >
      <BookPlus size={14} />
    </Button>
  );
}
