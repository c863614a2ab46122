import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { toast } from "sonner";
import { errorText, invoke } from "../../bridge";
import { destroyOwnWindow } from "../../bridge/window";
import { emitEvent } from "../../events";
import { Button } from "../../components/ui";
import { kbApi, refreshLlmConfigured, useKbStatusStore, type SearchHit } from "../../kb";
import { useKbStream } from "../../kb/useKbStream";
import { selectView } from "../../windows/views";
import { AiImageTask, initialAiImageState } from "../AiImageTask";
import { useEditorStore } from "../store";
import { insertAiImage } from "../uploads";
import { hasUnsavedEdits, useEditorUi } from "../ui";
import { getEditorView, insertBlockAtSelection, insertText, subscribeViewUpdates, viewRevision } from "../view";
import {
  ACTIONS,
  afterLineInsertion,
  articleTitle,
  assistRequest,
  blockedReason,
  chosenInOrder,
  clampTopK,
  DEFAULT_TOP_K,
  diagnosesSelection,
  DIAGNOSE_LIMIT,
  GEN_TASKS,
  initialGenState,
  isSelectionImitate,
  issueLabel,
  issuesText,
  MAX_CHOSEN,
  NO_EMBEDDING,
  NO_PROVIDER_SEARCH,
  passageDate,
  passageQuote,
  severityLabel,
  sourceText,
  SOURCES,
  STATE_LABELS,
  streams,
  TASKS,
  TONES,
  type EditorTexts,
  type GenState,
  type GenTask,
  type Source,
  type Task,
} from "./rules";
import css from "./assistant.module.css";

function useEditorTexts(): EditorTexts {
  useSyncExternalStore(subscribeViewUpdates, viewRevision);
  const content = useEditorStore((s) => s.post.content);
  const storedTitle = useEditorStore((s) => s.post.title);
  const view = getEditorView();
  let selection = "";
  let paragraph = "";
  if (view) {
    const sel = view.state.selection.main;
    selection = view.state.sliceDoc(sel.from, sel.to).trim();
    paragraph = view.state.doc.lineAt(sel.head).text.trim();
  }
  return { title: articleTitle(content, storedTitle), content, selection, paragraph };
}

function copy(text: string) {
  navigator.clipboard?.writeText(text).then(
    () => toast.success("已复制"),
    () => toast.error("复制失败"),
  );
}

export function StateBadge({ compact }: { compact?: boolean }) {
  const state = useKbStatusStore((s) => s.state);
  const label = STATE_LABELS[state];
  return compact ? (
    <span className={css.badge} data-state={state} aria-label={`AI 助手连接状态：${label}`} />
  ) : (
    <span className={css.badgeFull} data-state={state}>
      {label}
    </span>
  );
}

// Leaves the cursor after what went in; an insert never replaces the selection unless asked to.
function insertPassages(texts: string[]) {
  const view = getEditorView();
  if (view) insertBlockAtSelection(view, texts.join("\n\n"));
}

function insertAfterLine(text: string) {
  const view = getEditorView();
  if (!view) return;
  const line = view.state.doc.lineAt(view.state.selection.main.head);
  const r = afterLineInsertion(view.state.doc.toString(), line.to, text);
  insertText(view, r.at, r.at, r.insert, r.cursor);
}

function replaceSelection(text: string) {
  const view = getEditorView();
  if (!view) return;
  const sel = view.state.selection.main;
  insertText(view, sel.from, sel.to, text);
}

function replaceAll(text: string) {
  const view = getEditorView();
  if (view) insertText(view, 0, view.state.doc.length, text);
}

function goTo(path: string) {
  useEditorUi.getState().closeAssistant();
  void emitEvent("app:navigate", { path }).catch(() => undefined);
}

// An article editor window hands the settings to the main window and goes away, once the user has
// agreed to lose its unsaved edits.
export async function openModelSettings(path = window.location.pathname, confirmed = false): Promise<void> {
  const closes = selectView(path) === "ArticleEditorWindow";
  if (closes && !confirmed && hasUnsavedEdits()) {
    useEditorUi.getState().setLeaveAsked(true);
    return;
  }
  useEditorUi.getState().closeAssistant();
  await emitEvent("app:navigate", { path: "/settings/llm" }).catch(() => undefined);
  // Already asked: the window's own close question must not come again.
  if (closes) await destroyOwnWindow();
}


interface MaterialsState {
  source: Source;
  manual: string;
  topK: string;
  results: SearchHit[];
  chosen: string[];
  loading: boolean;
  error: string | null;
}

function Materials({
  texts,
  kbs,
  kbId,
  setKbId,
  m,
  setM,
}: {
  texts: EditorTexts;
  kbs: { id: string; name: string }[];
  kbId: string | null;
  setKbId(id: string): void;
  m: MaterialsState;
  setM(f: (m: MaterialsState) => MaterialsState): void;
}) {
  const configured = useKbStatusStore((s) => s.llmConfigured);
  const embedding = useKbStatusStore((s) => s.embeddingReady);
  const query = sourceText(m.source, texts, m.manual).trim();
  const canSearch = configured && embedding && !!kbId && query !== "" && !m.loading;

  const search = async () => {
    if (!configured) return setM((s) => ({ ...s, error: NO_PROVIDER_SEARCH }));
    if (!embedding) return setM((s) => ({ ...s, error: NO_EMBEDDING }));
    setM((s) => ({ ...s, loading: true, error: null }));
    try {
      const results = await kbApi.search(kbId!, { query, top_k: clampTopK(m.topK), threshold: 0 });
      setM((s) => ({ ...s, loading: false, results, chosen: [] }));
    } catch (e) {
      const error = `检索失败：${errorText(e)}`;
      toast.error(error);
      setM((s) => ({ ...s, loading: false, error }));
    }
  };
  const toggle = (id: string) =>
    setM((s) =>
      s.chosen.includes(id)
        ? { ...s, chosen: s.chosen.filter((c) => c !== id) }
        : s.chosen.length >= MAX_CHOSEN
          ? s
          : { ...s, chosen: [...s.chosen, id] },
    );
  const chosen = chosenInOrder(m.results, m.chosen);

  return (
    <div className={css.task}>
      {kbs.length === 0 ? (
        <div className={css.note}>
          还没有可用知识库，请先创建或导入资料。
          <Button onClick={() => goTo("/kb")}>去知识库</Button>
        </div>
      ) : (
        <label className={css.field}>
          知识库
          <select aria-label="知识库" value={kbId ?? ""} onChange={(e) => setKbId(e.target.value)}>
            {kbs.map((k) => (
              <option key={k.id} value={k.id}>
                {k.name}
              </option>
            ))}
          </select>
        </label>
      )}
      <label className={css.field}>
        数量
        <input
          aria-label="数量"
          inputMode="numeric"
          value={m.topK}
          onChange={(e) => setM((s) => ({ ...s, topK: e.target.value }))}
          onBlur={() => setM((s) => ({ ...s, topK: String(clampTopK(s.topK)) }))}
        />
      </label>
      <div role="radiogroup" aria-label="检索依据" className={css.choices}>
        {SOURCES.map((s) => {
          const blank = s.source !== "manual" && sourceText(s.source, texts, "").trim() === "";
          return (
            <button
              key={s.source}
              type="button"
              role="radio"
              aria-checked={m.source === s.source}
              disabled={blank}
              title={blank ? s.empty : undefined}
              onClick={() => setM((x) => ({ ...x, source: s.source }))}
            >
              {s.label}
            </button>
          );
        })}
      </div>
      {m.source === "manual" && (
        <label className={css.field}>
          关键词
          <input
            aria-label="关键词"
            placeholder="输入要检索的主题、观点或关键词"
            value={m.manual}
            onChange={(e) => setM((s) => ({ ...s, manual: e.target.value }))}
          />
        </label>
      )}
      <div className={css.field}>
        将用于检索的内容
        <p className={css.preview}>{query || "当前来源没有可用文本，请切换检索依据或手动输入。"}</p>
      </div>
      {!configured && <p className={css.warn}>{NO_PROVIDER_SEARCH}</p>}
      <Button variant="primary" disabled={!canSearch} onClick={() => void search()}>
        {m.loading ? "检索中" : "开始检索"}
      </Button>
      {m.error && (
        <p className={css.error} role="alert">
          {m.error}
        </p>
      )}
      {m.results.length === 0 && !m.loading ? (
        <div className={css.note}>
          <strong>还没有检索结果</strong>
          <span>选择知识库和检索依据后，点击“开始检索”。</span>
        </div>
      ) : (
        <ul className={css.results} aria-label="检索结果">
          {m.results.map((r) => {
            const picked = m.chosen.includes(r.chunk_id);
            return (
              <li key={r.chunk_id}>
                <strong>{r.title || "未命名来源"}</strong>
                <span className={css.meta}>
                  {`片段 ${r.chunk_index + 1} · 距离 ${r.distance.toFixed(3)} · ${passageDate(r)}`}
                </span>
                <p>{r.content}</p>
                {r.source_url && <span className={css.meta}>{`来源：${r.source_url}`}</span>}
                {r.tags.length > 0 && <span className={css.meta}>{r.tags.join(" ")}</span>}
                <div className={css.row}>
                  <Button
                    aria-pressed={picked}
                    disabled={!picked && m.chosen.length >= MAX_CHOSEN}
                    onClick={() => toggle(r.chunk_id)}
                  >
                    {picked ? "取消选择" : "选择"}
                  </Button>
                  {(r.source_url || r.article_id) && (
                    <Button
                      onClick={() =>
                        r.source_url
                          ? void invoke("open_external_url", { url: r.source_url }).catch((e) => toast.error(errorText(e)))
                          : goTo(`/kb/${kbId}`)
                      }
                    >
                      来源
                    </Button>
                  )}
                  <Button onClick={() => copy(r.content)}>复制</Button>
                  <Button onClick={() => insertPassages([passageQuote(r)])}>插入片段</Button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <div className={css.chosen}>
        <strong>{`已选素材 (${m.chosen.length}/${MAX_CHOSEN})`}</strong>
        {chosen.map((r) => (
          <span key={r.chunk_id} className={css.chip}>
            {r.title || "未命名来源"}
            <button type="button" aria-label={`移除 ${r.title || "未命名来源"}`} onClick={() => toggle(r.chunk_id)}>
              ×
            </button>
          </span>
        ))}
        <div className={css.row}>
          <span>{`已选 ${m.chosen.length}/${MAX_CHOSEN} 条素材`}</span>
          <Button disabled={chosen.length === 0} onClick={() => insertPassages(chosen.map(passageQuote))}>
            插入已选
          </Button>
        </div>
      </div>
    </div>
  );
}

function Generate({
  task,
  g,
  setG,
  texts,
  chosen,
  streaming,
  stream,
  onGenerate,
}: {
  task: GenTask;
  g: GenState;
  setG(f: (g: GenState) => GenState): void;
  texts: EditorTexts;
  chosen: number;
  streaming: boolean;
  stream: ReturnType<typeof useKbStream>;
  onGenerate(): void;
}) {
  const configured = useKbStatusStore((s) => s.llmConfigured);
  const reason = blockedReason(task, g, texts, chosen, configured);
  const running = streaming ? stream.status === "starting" || stream.status === "streaming" : g.loading;
  const output = streaming ? stream.output : g.output;
  // A stream that could not start failed like a one-shot call; one that broke shows its own message.
  const streamError = stream.error && (stream.error.code === 0 ? `生成失败：${stream.error.message}` : stream.error.message);
  const error = streaming && streamError ? streamError : g.error;
  useEffect(() => {
    if (streaming && stream.error?.code === 0) toast.error(`生成失败：${stream.error.message}`);
  }, [streaming, stream.error]);
  const shownInput = (() => {
    const v = assistRequest(task, g, texts, { kbId: null, materials: [], topK: 0 }).content as string;
    return task === "outline" && v === "" ? texts.title : v;
  })();
  const noun = task === "imitate" ? "风格参考" : "素材";
  const autoNote =
    chosen > 0
      ? ""
      : task === "imitate"
        ? "，将根据标题、目标和当前文本自动检索风格参考"
        : task === "rewrite"
          ? ""
          : "，将根据标题和当前文本自动检索相关资料";
  const selectionAction = task === "expand" || task === "rewrite" || (task === "imitate" && isSelectionImitate(g.action));

  return (
    <div className={css.task}>
      <label className={css.field}>
        操作
        <select aria-label="操作" value={g.action} onChange={(e) => setG((s) => ({ ...s, action: e.target.value }))}>
          {ACTIONS[task].map((a) => (
            <option key={a}>{a}</option>
          ))}
        </select>
      </label>
      {task === "rewrite" ? (
        <label className={css.field}>
          语气
          <select aria-label="语气" value={g.tone} onChange={(e) => setG((s) => ({ ...s, tone: e.target.value }))}>
            {TONES.map((t) => (
              <option key={t}>{t}</option>
            ))}
          </select>
        </label>
      ) : task === "diagnose" ? (
        <div role="radiogroup" aria-label="检查范围" className={css.choices}>
          <button
            type="button"
            role="radio"
            aria-checked={diagnosesSelection(g, texts)}
            disabled={texts.selection === ""}
            onClick={() => setG((s) => ({ ...s, diagnoseScope: "selection" }))}
          >
            选区
          </button>
          <button
            type="button"
            role="radio"
            aria-checked={!diagnosesSelection(g, texts)}
            onClick={() => setG((s) => ({ ...s, diagnoseScope: "all" }))}
          >
            全文
          </button>
        </div>
      ) : (
        <label className={css.field}>
          写作目标
          <input
            aria-label="写作目标"
            placeholder={task === "imitate" ? "例如：写一篇面向新手的观点文，控制在 1200 字" : "可选，例如：面向新手、强调案例、控制篇幅"}
            value={g.goal}
            onChange={(e) => setG((s) => ({ ...s, goal: e.target.value }))}
          />
        </label>
      )}
      {task === "imitate" && (
        <p className={css.note}>
          {"仿写会学习已选知识库素材的语气、句式、节奏和结构，不会照搬原文内容。" +
            (chosen === 0 ? " 未选择素材时，会根据标题、目标和正文自动检索风格参考。" : "")}
        </p>
      )}
      <div className={css.field}>
        任务输入
        <p className={css.preview}>{shownInput}</p>
      </div>
      {task === "diagnose" && !diagnosesSelection(g, texts) && Array.from(texts.content).length > DIAGNOSE_LIMIT && (
        <p className={css.note}>
          {`全文较长，本次会先检查前 ${DIAGNOSE_LIMIT} 字，并结合已选或自动检索的素材给出问题建议。`}
        </p>
      )}
      <p className={css.meta}>{`已选 ${chosen} 条${noun}${autoNote}`}</p>
      {reason && <p className={css.warn}>{reason}</p>}
      <Button variant="primary" disabled={!!reason || running} onClick={onGenerate}>
        {running ? "生成中" : "生成"}
      </Button>
      {error && (
        <p className={css.error} role="alert">
          {error}
        </p>
      )}
      {task === "diagnose" && g.issues.length > 0 ? (
        <div className={css.output}>
          {g.issues.map((i, n) => (
            <div key={n} className={css.issue}>
              <strong>{issueLabel(i)}</strong>
              <span className={css.meta}>{severityLabel(i.severity)}</span>
              {i.excerpt && <p>{i.excerpt}</p>}
              {i.suggestion && <p>{i.suggestion}</p>}
              {i.material_ids && i.material_ids.length > 0 && <p>{`关联素材：${i.material_ids.join("、")}`}</p>}
            </div>
          ))}
          <Button onClick={() => copy(issuesText(g.issues))}>复制</Button>
        </div>
      ) : output ? (
        <div className={css.output}>
          <pre className={css.result}>{output}</pre>
          {g.usedMaterials.length > 0 && <p className={css.meta}>{`使用了 ${g.usedMaterials.length} 条知识库素材。`}</p>}
          <div className={css.row}>
            <Button onClick={() => copy(output)}>复制</Button>
            {selectionAction && (
              <>
                <Button onClick={() => insertAfterLine(output)}>插入到后面</Button>
                <Button disabled={texts.selection === ""} onClick={() => replaceSelection(output)}>
                  替换选中
                </Button>
              </>
            )}
            {task === "imitate" && !isSelectionImitate(g.action) && (
              <>
                <Button onClick={() => insertPassages([output])}>插入到光标处</Button>
                <Button onClick={() => replaceAll(output)}>替换全文</Button>
              </>
            )}
            {task === "outline" && <Button onClick={() => insertPassages([output])}>插入到光标处</Button>}
          </div>
        </div>
      ) : (
        <div className={css.note}>
          <strong>生成结果会显示在这里</strong>
          <span>结果不会自动写入正文，确认后再插入或替换。</span>
        </div>
      )}
    </div>
  );
}

const initialGen = () =>
  Object.fromEntries(GEN_TASKS.map((t) => [t, initialGenState(t)])) as Record<GenTask, GenState>;

// The creation assistant: finds passages in the knowledge bases and generates from the article;
// nothing it produces enters the text without a click.
export function AssistantPanel() {
  const open = useEditorUi((s) => s.assistantOpen);
  const task = useEditorUi((s) => s.assistantTask);
  const texts = useEditorTexts();
  const configured = useKbStatusStore((s) => s.llmConfigured);
  const [kbs, setKbs] = useState<{ id: string; name: string }[]>([]);
  const [kbId, setKbIdState] = useState<string | null>(null);
  const picked = useRef(false);
  const [m, setM] = useState<MaterialsState>({
    source: "title",
    manual: "",
    topK: String(DEFAULT_TOP_K),
    results: [],
    chosen: [],
    loading: false,
    error: null,
  });
  const [gen, setGen] = useState(initialGen);
  const [streamTask, setStreamTask] = useState<GenTask | null>(null);
  // Kept here so the image task's prompt and batches outlive switching tasks and closing the panel.
  const imageState = useState(() => initialAiImageState(false));
  const stream = useKbStream();
  const panel = useRef<HTMLElement>(null);

  const setKbId = (id: string | null) => {
    setKbIdState(id);
    useKbStatusStore.getState().setCurrentKb(id);
  };

  useEffect(() => {
    if (!open) return;
    void refreshLlmConfigured();
    kbApi.listKnowledgeBases().then(
      (r) => {
        const list = r.list.map((k) => ({ id: k.id, name: k.name }));
        setKbs(list);
        if (!picked.current) {
          picked.current = true;
          const current = useKbStatusStore.getState().currentKb;
          setKbId(current ?? list[0]?.id ?? null);
        }
      },
      () => setKbs([]),
    );
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (panel.current?.contains(t) || (t as Element).closest?.("[data-assistant-toggle]")) return;
      useEditorUi.getState().closeAssistant();
    };
    window.addEventListener("pointerdown", outside, true);
    return () => window.removeEventListener("pointerdown", outside, true);
  }, [open]);

  if (!open) return null;

  const setTask = (t: Task) => {
    setM((s) => ({ ...s, error: null }));
    useEditorUi.getState().setAssistantTask(t);
  };
  const chosen = chosenInOrder(m.results, m.chosen);

  const generate = async (t: GenTask) => {
    const g = gen[t];
    const put = (f: (g: GenState) => GenState) => setGen((all) => ({ ...all, [t]: f(all[t]) }));
    put((s) => ({ ...s, output: "", issues: [], usedMaterials: [], error: null }));
    const payload = assistRequest(t, g, texts, { kbId, materials: chosen, topK: clampTopK(m.topK) });
    if (streams(t)) {
      setStreamTask(t);
      await stream.start(() => invoke("kb_stream_assist", { payload }));
      return;
    }
    put((s) => ({ ...s, loading: true }));
    try {
      const r = await kbApi.generateAssist(payload);
      put((s) => ({ ...s, loading: false, output: r.content, issues: r.issues, usedMaterials: r.used_materials }));
    } catch (e) {
      const error = `生成失败：${errorText(e)}`;
      toast.error(error);
      put((s) => ({ ...s, loading: false, error }));
    }
  };

  return (
    <aside ref={panel} className={css.panel} aria-label="创作助手">
      <header className={css.header}>
        <strong>创作助手</strong>
        <StateBadge />
        <button type="button" aria-label="关闭面板" onClick={() => useEditorUi.getState().closeAssistant()}>
          ×
        </button>
      </header>
      {!configured && <p className={css.banner}>未配置 AI 服务，知识库检索和生成能力可能不可用</p>}
      <div role="tablist" aria-label="任务" className={css.tabs}>
        {TASKS.map((t) => (
          <button
            key={t.task}
            type="button"
            role="tab"
            aria-selected={task === t.task}
            title={t.description}
            onClick={() => setTask(t.task)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {task === "materials" ? (
        <Materials texts={texts} kbs={kbs} kbId={kbId} setKbId={setKbId} m={m} setM={setM} />
      ) : task === "image" ? (
        <AiImageTask
          title={texts.title}
          content={texts.content}
          selection={texts.selection}
          paragraph={texts.paragraph}
          onInsertBytes={(bytes, alt, ext) => insertAiImage(getEditorView(), bytes, alt, ext)}
          onOpenModelSettings={() => void openModelSettings()}
          state={imageState}
        />
      ) : (
        <Generate
          task={task}
          g={gen[task]}
          setG={(f) => setGen((all) => ({ ...all, [task]: f(all[task]) }))}
          texts={texts}
          chosen={chosen.length}
          streaming={streamTask === task && streams(task)}
          stream={stream}
          onGenerate={() => void generate(task)}
        />
      )}
    </aside>
  );
}

// The open panel covers the corner the button floats in, so the button steps aside while it is open;
// the panel's header carries the same badge and its own close button.
export function AssistantToggle() {
  const open = useEditorUi((s) => s.assistantOpen);
  if (open) return null;
  return (
    <button
      type="button"
      data-assistant-toggle
      className={css.toggle}
      title="创作助手（仿写创作 / 内容改写 / 标题 / 摘要）"
      onClick={() => useEditorUi.getState().toggleAssistant()}
    >
      创作助手
      <StateBadge compact />
    </button>
  );
}
