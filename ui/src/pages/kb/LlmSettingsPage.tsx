import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { ArrowLeft } from "lucide-react";
import { invoke } from "../../bridge";
import { Button, InlineConfirm } from "../../components/ui";
import { kbApi } from "../../kb/api";
import { errorText, isMasterKeyNotSetError, reportKbToast } from "../../kb/errors";
import { findPreset } from "../../kb/provider-presets";
import type { IndexStats, LlmConfig, RebuildProgress } from "../../kb/schemas";
import { listenEvent } from "../../events";
import { listenIndexRebuild } from "../../kb/stream";
import { useKbStatusStore } from "../../kb/status";
import { AdvancedConfigForm } from "./AdvancedConfigForm";
import { useAlive } from "./KbListPage";
import { ProviderWizard } from "./ProviderWizard";
import css from "./kb.module.css";

export const CHUNKS_PER_MINUTE = 100;

const labelOf = (provider: string) => findPreset(provider)?.label ?? provider;
const inactive = (l: LlmConfig[]) => l.map((c) => ({ ...c, active: false }));

// The created or activated configuration leads; the service makes it the one in effect.
export function putFirst(list: LlmConfig[], first: LlmConfig, without?: string): LlmConfig[] {
  return [first, ...inactive(list.filter((c) => c.id !== first.id && c.id !== without))];
}

// Counts what the rebuild embeds: the done articles and those still owed their vectors.
export function rebuildQuestion(stats: IndexStats): string {
  const owed = stats.rebuild_articles - stats.done_articles;
  return [
    owed > 0
      ? `重建索引将清空所有现有向量，并重新向量化 ${stats.rebuild_articles} 篇文章（其中 ${owed} 篇此前未完成向量化），共 ${stats.total_chunks} 个分块。`
      : `重建索引将清空所有现有向量，并重新向量化 ${stats.done_articles} 篇已完成的文章（共 ${stats.total_chunks} 个分块）。`,
    `此操作可能需要 ${Math.ceil(stats.total_chunks / CHUNKS_PER_MINUTE)} 分钟左右，期间无法使用检索和 AI 生成功能。`,
    "确认继续？",
  ].join("\n\n");
}

export function indexStatusLine(s: IndexStats): string {
  if (s.index_incomplete) return `索引不完整（${s.completeness_percent.toFixed(1)}%），需要重建`;
  if (s.needs_rebuild) return "检测到向量维度不一致，需要重建索引";
  return "向量索引正常";
}

const notify = (title: string, body: string) =>
  void invoke("plugin:notification|notify", { options: { title, body } }).catch(() => undefined);

function SavedConfigList({
  list,
  setList,
  onEdit,
}: {
  list: LlmConfig[];
  setList(f: (l: LlmConfig[]) => LlmConfig[]): void;
  onEdit(c: LlmConfig): void;
}) {
  const [switching, setSwitching] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<ReadonlySet<string>>(new Set());
  const effective = list.find((c) => c.active)?.id ?? list[0]?.id;
  async function activate(id: string) {
    setSwitching(id);
    try {
      const c = await kbApi.activateLlmConfig(id);
      setList((l) => putFirst(l, c));
      useKbStatusStore.getState().setLlmConfigured(true);
    } catch (e) {
      reportKbToast(`切换失败：${errorText(e)}`);
    } finally {
      setSwitching(null);
    }
  }
  async function remove(id: string) {
    setDeleting((d) => new Set(d).add(id));
    try {
      await kbApi.deleteLlmConfig(id);
      // From the rows as they are now: another deletion may have ended while this one ran.
      setList((l) => {
        const rest = l.filter((c) => c.id !== id);
        // Marked on the page only: the service keeps its own choice.
        if (rest.length && !rest.some((c) => c.active)) rest[0] = { ...rest[0], active: true };
        useKbStatusStore.getState().setLlmConfigured(rest.length > 0);
        return rest;
      });
    } catch (e) {
      reportKbToast(`删除失败：${errorText(e)}`);
    } finally {
      setDeleting((d) => {
        const left = new Set(d);
        left.delete(id);
        return left;
      });
    }
  }
  if (!list.length) return null;
  return (
    <ul className={css.page} style={{ padding: 0 }} aria-label="已保存的服务列表">
      {list.map((c) => {
        const preset = findPreset(c.provider);
        const on = c.id === effective;
        return (
          <li key={c.id} className={css.section} aria-label={`${labelOf(c.provider)} · ${c.model}`}>
            <div className={css.row}>
              <span className={css.badge} data-color={preset?.badgeClass}>
                {(preset?.label ?? c.provider).slice(0, 2)}
              </span>
              <strong>
                {labelOf(c.provider)} · {c.model}
              </strong>
              {on && <span className={css.badge}>生效中</span>}
            </div>
            <span className={css.muted}>
              {c.embed_model ? `向量：${labelOf(c.embed_provider)} · ${c.embed_model}` : "向量：未配置（不支持知识库检索）"}
            </span>
            <code className={css.muted}>
              Chat {c.api_key_masked || "••••"}
              {c.embed_model ? ` / Embedding ${c.embed_api_key_masked || "••••"}` : ""}
            </code>
            <span className={css.muted}>{new Date(c.created_at).toLocaleString("zh-CN")}</span>
            <div className={css.row}>
              {!on && (
                <Button disabled={switching === c.id} onClick={() => void activate(c.id)}>
                  {switching === c.id ? "切换中" : "设为生效"}
                </Button>
              )}
              <Button aria-label="编辑配置" onClick={() => onEdit(c)}>
                编辑
              </Button>
              {deleting.has(c.id) ? (
                <Button disabled aria-label="确认删除配置">
                  删除中
                </Button>
              ) : (
                <InlineConfirm
                  label={<span aria-label="删除配置">删除</span>}
                  question="删除?"
                  confirmLabel="确认删除配置"
                  cancelLabel="取消删除配置"
                  onConfirm={() => void remove(c.id)}
                />
              )}
            </div>
          </li>
        );
      })}
    </ul>
  );
}

export function IndexStatusPanel() {
  const [stats, setStats] = useState<IndexStats | null>(null);
  const [loading, setLoading] = useState(true);
  const [progress, setProgress] = useState<RebuildProgress | null>(null);
  const rebuilding = useKbStatusStore((s) => s.rebuildingIndexes);
  const alive = useAlive();

  async function load(first: boolean) {
    try {
      const s = await kbApi.getIndexStats();
      // Only the first read tells of a rebuild already running: one read as it ends may still see it.
      if (first) useKbStatusStore.getState().setRebuildingIndexes(s.rebuilding);
      if (!alive.current) return;
      setStats(s);
      if (first && s.rebuilding)
        setProgress({ type: "progress", current: s.rebuild_current, total: s.rebuild_total, message: s.rebuild_message });
    } catch (e) {
      reportKbToast(`获取索引信息失败：${errorText(e)}`);
    } finally {
      if (alive.current) setLoading(false);
    }
  }
  useEffect(() => {
    void load(true);
    // A rebuild's frames reach every panel shown, also one opened after the rebuild began, which
    // no task of this window follows: its last frame ends it here too.
    const ended = () => useKbStatusStore.getState().setRebuildingIndexes(false);
    const offProgress = listenEvent("kb:rebuild:progress", (p) => {
      if (p.type === "complete" || p.type === "error") ended();
      if (alive.current && p.type !== "error") setProgress(p);
    });
    const offError = listenEvent("kb:rebuild:error", ended);
    return () => {
      offProgress();
      offError();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // However the rebuild ended, and whichever panel started it, the figures are read again.
  const wasRebuilding = useRef(rebuilding);
  useEffect(() => {
    if (wasRebuilding.current && !rebuilding) void load(false);
    wasRebuilding.current = rebuilding;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rebuilding]);

  async function rebuild() {
    if (!stats || !window.confirm(rebuildQuestion(stats))) return;
    const store = useKbStatusStore.getState();
    store.setRebuildingIndexes(true);
    setProgress(null);
    try {
      await listenIndexRebuild({
        onComplete: (p) => {
          useKbStatusStore.getState().setRebuildingIndexes(false);
          notify("向量索引重建完成", p.message);
          reportKbToast(`✓ ${p.message}`);
        },
        onError: (text) => {
          useKbStatusStore.getState().setRebuildingIndexes(false);
          notify("向量索引重建失败", text);
          reportKbToast(`重建失败：${text}`);
        },
      });
    } catch (e) {
      useKbStatusStore.getState().setRebuildingIndexes(false);
      reportKbToast(`启动重建失败：${errorText(e)}`);
    }
  }

  if (loading) return <div className={css.tile} style={{ height: 120 }} aria-label="索引加载中" />;
  if (!stats) return null;
  return (
    <section className={css.section} aria-label="向量索引状态" style={stats.needs_rebuild ? { borderColor: "#f59e0b" } : undefined}>
      <h3>向量索引状态</h3>
      <p>{indexStatusLine(stats)}</p>
      <div className={css.row}>
        <span>知识库 {stats.total_knowledge_bases}</span>
        <span>文章数 {stats.total_articles}</span>
        <span>已向量化 {stats.done_articles}</span>
        <span>分块数 {stats.total_chunks}</span>
      </div>
      <p className={css.muted}>
        {/* An index without vectors takes the size of the model that writes first. */}
        当前索引维度：{stats.actual_chunks > 0 ? stats.current_vec_dim : "尚无向量（首次导入时采用模型的维度）"} · 当前模型维度：{stats.current_config_dim}
      </p>
      {stats.index_incomplete && (
        <div className={css.error}>
          <strong>向量索引不完整</strong>
          <p>
            已向量化：{stats.actual_chunks} / {stats.expected_chunks} 个分块（{stats.completeness_percent.toFixed(1)}%）
          </p>
          <p>部分文章可能无法被检索到，建议重建索引以恢复完整功能。</p>
        </div>
      )}
      {stats.needs_rebuild && (
        <div className={css.row}>
          <Button variant="primary" disabled={rebuilding} onClick={() => void rebuild()}>
            {rebuilding ? "重建中..." : "重建所有索引"}
          </Button>
          <span className={css.muted}>{stats.index_incomplete ? "重建后将恢复所有文章的向量索引" : "重建后所有知识库将使用新的向量维度"}</span>
        </div>
      )}
      {progress?.type === "complete" && <p className={css.ok}>✓ {progress.message}</p>}
      {progress?.type === "progress" && (
        <div aria-label="重建进度">
          <p>{progress.message}</p>
          <progress value={progress.current} max={progress.total || 1} />
          <span>
            {progress.current} / {progress.total}
          </span>
        </div>
      )}
    </section>
  );
}

export default function LlmSettingsPage() {
  const navigate = useNavigate();
  const [configs, setConfigs] = useState<LlmConfig[]>([]);
  const [loading, setLoading] = useState(true);
  const [formOpen, setFormOpen] = useState(false);
  const [mode, setMode] = useState<"wizard" | "advanced">("wizard");
  const [editing, setEditing] = useState<LlmConfig | null>(null);
  // A fresh advanced form for each configuration edited, and once for a new one.
  const [formKey, setFormKey] = useState(0);
  const alive = useAlive();

  useEffect(() => {
    kbApi
      .listLlmConfigs()
      .then((l) => {
        useKbStatusStore.getState().setLlmConfigured(l.length > 0);
        if (alive.current) setConfigs(l);
      })
      .catch((e) => {
        useKbStatusStore.getState().setLlmConfigured(false);
        if (!isMasterKeyNotSetError(e)) reportKbToast(`加载配置失败：${errorText(e)}`);
      })
      .finally(() => alive.current && setLoading(false));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const closeForm = () => {
    setFormOpen(false);
    setEditing(null);
    setMode("wizard");
  };
  const onSaved = (created: LlmConfig) => {
    useKbStatusStore.getState().setLlmConfigured(true);
    if (!alive.current) return;
    setConfigs((l) => putFirst(l, created, editing?.id));
    closeForm();
  };
  const showSetup = configs.length === 0 || formOpen;
  return (
    <div className={css.page}>
      <div className={css.head}>
        <Button variant="ghost" onClick={() => navigate("/settings")}>
          <ArrowLeft size={14} /> 返回设置
        </Button>
        <h1>AI 服务</h1>
      </div>
      <p className={css.muted}>选服务商、贴 API Key 即可用于知识库检索与 AI 创作</p>
      {loading ? (
        <div aria-label="加载中">
          <div className={css.tile} style={{ height: 48, marginBottom: 8 }} />
          <div className={css.tile} style={{ height: 48 }} />
        </div>
      ) : (
        <>
          {showSetup && (
            <section className={css.section} aria-label="设置">
              <div className={css.row}>
                <h3>{mode === "wizard" ? "配置 AI 服务" : editing ? "编辑配置" : "高级配置"}</h3>
                {configs.length > 0 && <Button onClick={closeForm}>取消</Button>}
              </div>
              {mode === "wizard" ? (
                <ProviderWizard
                  onDone={onSaved}
                  onAdvanced={() => {
                    setEditing(null);
                    setFormKey((k) => k + 1);
                    setMode("advanced");
                  }}
                />
              ) : (
                <>
                  <button
                    className={css.link}
                    onClick={() => {
                      setEditing(null);
                      setMode("wizard");
                    }}
                  >
                    返回简易向导
                  </button>
                  <AdvancedConfigForm key={`${editing?.id ?? "new"}-${formKey}`} config={editing} onSaved={onSaved} />
                </>
              )}
            </section>
          )}
          {configs.length > 0 && (
            <section className={css.section} aria-label="已保存的服务">
              <div className={css.row}>
                <h3>已保存的服务</h3>
                {!formOpen && (
                  <Button
                    onClick={() => {
                      setEditing(null);
                      setMode("wizard");
                      setFormOpen(true);
                    }}
                  >
                    新增
                  </Button>
                )}
              </div>
              <p className={css.muted}>可编辑、切换生效或删除；知识库与创作会使用生效项</p>
              <SavedConfigList
                list={configs}
                setList={setConfigs}
                onEdit={(c) => {
                  setEditing(c);
                  setFormKey((k) => k + 1);
                  setMode("advanced");
                  setFormOpen(true);
                }}
              />
            </section>
          )}
          {configs.length > 0 && !formOpen && <IndexStatusPanel />}
        </>
      )}
    </div>
  );
}
