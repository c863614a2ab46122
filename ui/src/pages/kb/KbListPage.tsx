import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { ArrowRight, BarChart3, BookOpen, Pencil, Trash2 } from "lucide-react";
import { Button, Dialog, Input } from "../../components/ui";
import { kbApi } from "../../kb/api";
import { errorText, reportKbToast } from "../../kb/errors";
import type { KnowledgeBase } from "../../kb/schemas";
import { useKbStatusStore } from "../../kb/status";
import { KbStatusBadge } from "./KbStatusBadge";
import css from "./kb.module.css";
import { KbDatabaseNotice } from "./KbDatabaseNotice";

export const NAME_MAX = 64;
export const DESC_MAX = 500;

// Array.prototype.sort is stable, so equal times keep their order.
export const byUpdatedDesc = (list: KnowledgeBase[]) =>
  [...list].sort((a, b) => Date.parse(b.updated_at) - Date.parse(a.updated_at) || 0);

export function validateName(name: string): string | null {
  const trimmed = name.trim();
  if (!trimmed) return "请填写名称";
  // String length counts UTF-16 code units, as the limit does.
  if (trimmed.length > NAME_MAX) return `名称不能超过 ${NAME_MAX} 字`;
  return null;
}

export function shortDay(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : `${d.getMonth() + 1}月${d.getDate()}日`;
}

// Calls whose replies must not touch a page that is gone; their toasts still show.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

function KbCard({
  kb,
  large,
  onOpen,
  onEdit,
  onDelete,
}: {
  kb: KnowledgeBase;
  large: boolean;
  onOpen(): void;
  onEdit(): void;
  onDelete(): void;
}) {
  return (
    <article className={`${css.kbCard} ${large ? css.large : ""}`} data-large={large || undefined} onClick={onOpen} aria-label={kb.name}>
      <BookOpen size={large ? 26 : 18} color={large ? "var(--primary)" : "#8b5cf6"} aria-hidden />
      <h3>{kb.name}</h3>
      <p>{kb.description || "尚无描述"}</p>
      <div className={css.kbFoot}>
        <span>{shortDay(kb.updated_at)}</span>
        <span className={css.kbActions} onClick={(e) => e.stopPropagation()}>
          <Button variant="ghost" aria-label="编辑" onClick={onEdit}>
            <Pencil size={14} />
          </Button>
          <Button variant="ghost" aria-label="删除" onClick={onDelete}>
            <Trash2 size={14} />
          </Button>
          <ArrowRight size={14} aria-hidden />
        </span>
      </div>
    </article>
  );
}

function NameFields({
  name,
  desc,
  error,
  setName,
  setDesc,
  onEnter,
  descLabel,
}: {
  name: string;
  desc: string;
  error: string | null;
  setName(v: string): void;
  setDesc(v: string): void;
  onEnter?(): void;
  descLabel: string;
}) {
  const onKey = (e: KeyboardEvent) => {
    if (onEnter && e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      onEnter();
    }
  };
  return (
    <>
      <label className={css.field}>
        名称
        <Input autoFocus value={name} maxLength={NAME_MAX} placeholder="例如：个人随笔" onChange={(e) => setName(e.target.value)} onKeyDown={onKey} />
      </label>
      {error && <p className={css.error}>{error}</p>}
      <label className={css.field}>
        {descLabel}
        <textarea
          className={css.textarea}
          rows={3}
          maxLength={DESC_MAX}
          placeholder="这个知识库主要装什么内容"
          value={desc}
          onChange={(e) => setDesc(e.target.value)}
        />
      </label>
    </>
  );
}

export function KbFormDialog({
  mode,
  open,
  base,
  onClose,
  onDone,
}: {
  mode: "create" | "edit";
  open: boolean;
  base: KnowledgeBase | null;
  onClose(): void;
  onDone(kb: KnowledgeBase): void;
}) {
  const [name, setName] = useState("");
  const [desc, setDesc] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!open) return;
    setName(base?.name ?? "");
    setDesc(base?.description ?? "");
    setError(null);
  }, [open, base]);

  const close = () => {
    setName("");
    setDesc("");
    setError(null);
    onClose();
  };
  async function submit() {
    const invalid = validateName(name);
    if (invalid) return setError(invalid);
    setBusy(true);
    setError(null);
    const input = { name: name.trim(), description: desc.trim() };
    try {
      const kb = mode === "create" ? await kbApi.createKnowledgeBase(input) : await kbApi.updateKnowledgeBase(base!.id, input);
      onDone(kb);
    } catch (e) {
      reportKbToast(`${mode === "create" ? "创建失败：" : "更新失败："}${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  }
  const create = mode === "create";
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !o && close()}
      title={create ? "新建知识库" : "编辑知识库"}
      description={create ? "起个清晰的名字，比如「个人随笔」「产品文档」。后续可随时编辑。" : "修改名称或描述，不影响已导入的文章。"}
    >
      <div className={css.page} style={{ padding: 0 }}>
        <NameFields
          name={name}
          desc={desc}
          error={error}
          setName={(v) => {
            setName(v);
            setError(null);
          }}
          setDesc={setDesc}
          onEnter={create ? () => void submit() : undefined}
          descLabel={create ? "描述（可选）" : "描述"}
        />
        <div className={css.row}>
          <Button disabled={busy} onClick={close}>
            取消
          </Button>
          <Button variant="primary" disabled={busy} onClick={() => void submit()}>
            {create ? (busy ? "创建中…" : "创建") : busy ? "保存中…" : "保存"}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

export function DeleteKbDialog({ base, onClose, onDeleted }: { base: KnowledgeBase | null; onClose(): void; onDeleted(id: string): void }) {
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const close = () => {
    setTyped("");
    onClose();
  };
  const enabled = !!base && typed.trim() === base.name && !busy;
  async function confirm() {
    if (!enabled || !base) return;
    setBusy(true);
    try {
      await kbApi.deleteKnowledgeBase(base.id);
      setTyped("");
      onDeleted(base.id);
    } catch (e) {
      reportKbToast(`删除失败：${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  }
  return (
    <Dialog open={!!base} onOpenChange={(o) => !o && close()} title="删除知识库">
      {base && (
        <div className={css.page} style={{ padding: 0 }}>
          <p>
            将永久删除「{base.name}」的全部文章和向量数据，无法恢复。
          </p>
          <label className={css.field}>
            请输入 {base.name} 以确认删除
            <Input
              autoFocus
              value={typed}
              placeholder={base.name}
              onChange={(e) => setTyped(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void confirm();
              }}
            />
          </label>
          <div className={css.row}>
            <Button disabled={busy} onClick={close}>
              取消
            </Button>
            <Button variant="danger" disabled={!enabled} onClick={() => void confirm()}>
              {busy ? "删除中…" : "删除"}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

export default function KbListPage() {
  const navigate = useNavigate();
  const state = useKbStatusStore((s) => s.state);
  const llmConfigured = useKbStatusStore((s) => s.llmConfigured);
  const [list, setList] = useState<KnowledgeBase[]>([]);
  const [loading, setLoading] = useState(true);
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<KnowledgeBase | null>(null);
  const [deleting, setDeleting] = useState<KnowledgeBase | null>(null);
  const alive = useAlive();
  const update = (f: (l: KnowledgeBase[]) => KnowledgeBase[]) => alive.current && setList((l) => byUpdatedDesc(f(l)));

  useEffect(() => {
    setLoading(true);
    if (state === "starting") return;
    let current = true;
    kbApi
      .listKnowledgeBases()
      .then((r) => current && update(() => r.list))
      .catch((e) => reportKbToast(`加载知识库失败：${errorText(e)}`))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state]);

  return (
    <div className={css.page}>
      <KbDatabaseNotice />
      <div className={css.head}>
        <BookOpen size={22} aria-hidden />
        <h1>我的知识库</h1>
        <KbStatusBadge />
        {!llmConfigured && (
          <Button title="先配置 AI 服务才能使用知识库的检索与生成" onClick={() => navigate("/settings/llm")}>
            配置 AI 服务
          </Button>
        )}
        <span style={{ marginLeft: "auto" }} />
        <Link to="/kb/stats" className={css.headLink}>
          <BarChart3 size={14} aria-hidden /> 使用统计
        </Link>
        <Button variant="primary" onClick={() => setCreating(true)}>
          新建知识库
        </Button>
      </div>
      <p className={css.muted}>沉淀创作素材，让 AI 检索资料、搭建结构并辅助创作</p>
      {loading ? (
        <div className={css.kbGrid} aria-busy="true" aria-label="加载中">
          {Array.from({ length: 5 }, (_, i) => (
            <div key={i} className={`${css.tile} ${i === 0 ? css.large : ""}`} />
          ))}
        </div>
      ) : list.length === 0 ? (
        <div className={css.panel}>
          <strong>还没有知识库</strong>
          <p className={css.muted}>创建第一个知识库，把过去的文章导入进来，AI 就能模仿你的风格写作</p>
          <Button variant="primary" onClick={() => setCreating(true)}>
            新建知识库
          </Button>
        </div>
      ) : (
        <div className={css.kbGrid}>
          {list.map((kb, n) => (
            <KbCard
              key={kb.id}
              kb={kb}
              large={n % 5 === 0}
              onOpen={() => navigate(`/kb/${kb.id}`)}
              onEdit={() => setEditing(kb)}
              onDelete={() => setDeleting(kb)}
            />
          ))}
        </div>
      )}
      <KbFormDialog
        mode="create"
        open={creating}
        base={null}
        onClose={() => setCreating(false)}
        onDone={(kb) => {
          update((l) => [kb, ...l]);
          if (!alive.current) return;
          setCreating(false);
          navigate(`/kb/${kb.id}`);
        }}
      />
      <KbFormDialog
        mode="edit"
        open={!!editing}
        base={editing}
        onClose={() => setEditing(null)}
        onDone={(kb) => {
          update((l) => l.map((x) => (x.id === kb.id ? kb : x)));
          if (alive.current) setEditing(null);
        }}
      />
      <DeleteKbDialog
        base={deleting}
        onClose={() => setDeleting(null)}
        onDeleted={(id) => {
          update((l) => l.filter((x) => x.id !== id));
          if (alive.current) setDeleting(null);
        }}
      />
    </div>
  );
}
