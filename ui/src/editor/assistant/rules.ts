// What the creation assistant reads from the editor, when a request may go out, and what it sends.
import type { SearchHit } from "../../kb";

export type Task = "materials" | "outline" | "expand" | "imitate" | "rewrite" | "diagnose" | "image";
export type GenTask = "outline" | "expand" | "imitate" | "rewrite" | "diagnose";

export const TASKS: { task: Task; label: string; description: string }[] = [
  { task: "materials", label: "找资料", description: "从知识库找可引用素材" },
  { task: "outline", label: "搭大纲", description: "基于主题和素材生成大纲" },
  { task: "expand", label: "补内容", description: "补案例、背景和过渡段" },
  { task: "imitate", label: "仿写创作", description: "参考知识库风格创作" },
  { task: "rewrite", label: "改文字", description: "润色选中文本" },
  { task: "diagnose", label: "查问题", description: "检查缺来源和结构问题" },
  { task: "image", label: "配图", description: "为段落或封面生成插图" },
];

export const GEN_TASKS: GenTask[] = ["outline", "expand", "imitate", "rewrite", "diagnose"];

export const ACTIONS: Record<GenTask, string[]> = {
  outline: ["生成大纲", "整理素材结构"],
  expand: ["补案例", "补背景", "扩写段落", "写过渡", "写摘要", "取标题"],
  imitate: ["整篇文章仿写", "选中段落仿写"],
  rewrite: ["润色", "降低 AI 痕迹", "优化表达", "压缩表达"],
  diagnose: ["检查文章", "检查缺来源", "检查结构", "检查重复"],
};

export const TONES = ["更自然", "专业", "口语", "简洁", "故事化"];

export const STATE_LABELS = {
  starting: "连接中",
  unauthenticated: "未登录",
  "llm-not-configured": "需配置 AI",
  ready: "已连接",
} as const;

export const MAX_CHOSEN = 5;
export const DEFAULT_TOP_K = 5;
export const NO_PROVIDER_CHAT = "请先配置 AI 服务，创作助手需要可用的 Chat 模型。";
export const NO_PROVIDER_SEARCH = "请先配置 AI 服务，知识库检索需要使用 Embedding 模型。";
export const NO_EMBEDDING = "当前 AI 服务（如 DeepSeek）不支持知识库检索，请在「设置 → AI 服务」改用通义千问或硅基流动。";

export const isSelectionImitate = (action: string) => action.includes("选中") || action.includes("段落");

export interface EditorTexts {
  title: string;
  content: string;
  selection: string;
  paragraph: string;
}

// The first "# " line of the text, else the stored title.
export function articleTitle(content: string, storedTitle: string): string {
  for (const line of content.split("\n")) {
    const t = line.trim();
    if (t.startsWith("# ")) return t.slice(2).trim();
  }
  return storedTitle.trim();
}

// "数量": a whole number from 1 to 20; nothing usable means 5.
export function clampTopK(raw: string | number): number {
  const n = typeof raw === "number" ? raw : raw.trim() === "" ? NaN : Number(raw);
  if (!Number.isFinite(n) || n === 0) return DEFAULT_TOP_K;
  return Math.min(20, Math.max(1, Math.trunc(n)));
}

export type Source = "title" | "selection" | "paragraph" | "manual";

export const SOURCES: { source: Source; label: string; empty: string }[] = [
  { source: "title", label: "按标题", empty: "当前文章没有标题" },
  { source: "selection", label: "按选区", empty: "请先在编辑器中选中文本" },
  { source: "paragraph", label: "按当前段落", empty: "当前光标没有可用段落" },
  { source: "manual", label: "手动输入", empty: "" },
];

export function sourceText(source: Source, t: EditorTexts, manual: string): string {
  if (source === "title") return t.title;
  if (source === "selection") return t.selection;
  if (source === "paragraph") return t.paragraph;
  return manual;
}

export interface GenState {
  action: string;
  tone: string;
  goal: string;
  diagnoseScope: "selection" | "all";
  output: string;
  issues: AssistIssue[];
  usedMaterials: unknown[];
  loading: boolean;
  error: string | null;
}

export interface AssistIssue {
  type?: string;
  severity?: string;
  excerpt?: string;
  message?: string;
  suggestion?: string;
  material_ids?: string[];
}

export function initialGenState(task: GenTask): GenState {
  return {
    action: ACTIONS[task][0],
    tone: TONES[0],
    goal: "",
    diagnoseScope: "selection",
    output: "",
    issues: [],
    usedMaterials: [],
    loading: false,
    error: null,
  };
}

const head = (s: string, n: number) => Array.from(s).slice(0, n).join("");

export const DIAGNOSE_LIMIT = 6000;

export function diagnosesSelection(g: GenState, t: EditorTexts): boolean {
  return g.diagnoseScope === "selection" && t.selection !== "";
}

export function taskInput(task: GenTask, g: GenState, t: EditorTexts): string {
  switch (task) {
    case "rewrite":
      return t.selection;
    case "imitate":
      return isSelectionImitate(g.action) ? t.selection : head(t.content, 3000);
    case "expand":
      return t.selection || t.paragraph;
    case "diagnose":
      return diagnosesSelection(g, t) ? t.selection : head(t.content, DIAGNOSE_LIMIT);
    case "outline":
      return t.selection || t.paragraph || head(t.content, 3000);
  }
}

// Why "生成" is disabled, or null when the request may go out.
export function blockedReason(
  task: GenTask,
  g: GenState,
  t: EditorTexts,
  chosen: number,
  configured: boolean,
): string | null {
  if (!configured) return NO_PROVIDER_CHAT;
  const input = taskInput(task, g, t).trim() !== "";
  const has = (v: string) => v.trim() !== "";
  switch (task) {
    case "outline":
      return has(t.title) || input || chosen > 0 ? null : "请先输入标题、正文，或在“找资料”中选择素材。";
    case "rewrite":
      return input ? null : "请先选中需要润色的文字。";
    case "imitate":
      if (isSelectionImitate(g.action)) return input ? null : "请先选中需要仿写的正文。";
      return has(t.title) || has(g.goal) || input || chosen > 0
        ? null
        : "请先输入标题、写作目标、正文，或在“找资料”中选择风格参考。";
    case "expand":
      return input || chosen > 0 ? null : "请先选中一段文字，或把光标放在要补充的段落内。";
    case "diagnose":
      return input || chosen > 0 ? null : "当前文章为空，请先写入或选中需要检查的内容。";
  }
}

export const streams = (task: GenTask) => task === "outline" || task === "expand" || task === "imitate";

export function materialOf(hit: SearchHit) {
  return {
    chunk_id: hit.chunk_id,
    title: hit.title,
    content: hit.content,
    distance: hit.distance,
    source_url: hit.source_url,
    published_at: hit.published_at ?? null,
    tags: hit.tags,
  };
}

// Chosen passages in the order of the result list.
export function chosenInOrder(results: SearchHit[], chosen: string[]): SearchHit[] {
  return results.filter((r) => chosen.includes(r.chunk_id));
}

export function assistRequest(
  task: GenTask,
  g: GenState,
  t: EditorTexts,
  opts: { kbId: string | null; materials: SearchHit[]; topK: number },
): Record<string, unknown> {
  const input = taskInput(task, g, t);
  const req: Record<string, unknown> = {};
  if (opts.kbId) req.knowledge_base_id = opts.kbId;
  Object.assign(req, {
    task,
    action: g.action,
    title: t.title,
    content: input,
    context: t.paragraph,
    goal: g.goal,
  });
  if (task === "rewrite") req.tone = g.tone;
  req.materials = opts.materials.map(materialOf);
  req.query = [t.title, t.selection, t.paragraph, input, g.goal].filter((s) => s.trim() !== "").join("\n");
  req.top_k = opts.topK;
  return req;
}

export function passageQuote(hit: { title?: string | null; content: string }): string {
  const lines = [`> 来源：${hit.title || "未命名来源"}`, ">", ...hit.content.split("\n").map((l) => `> ${l}`)];
  return lines.join("\n");
}

const ISSUE_TYPES: Record<string, string> = {
  missing_source: "缺少来源",
  contradiction: "前后矛盾",
  structure: "结构问题",
  duplicate: "重复表达",
  clickbait: "标题党倾向",
  weak_conclusion: "结论不清",
};
const SEVERITIES: Record<string, string> = { high: "高", medium: "中", low: "低" };

export const issueLabel = (i: AssistIssue) => i.message || ISSUE_TYPES[i.type ?? ""] || "问题";
export const severityLabel = (s?: string) => SEVERITIES[s ?? ""] ?? "待判断";

export function issuesText(issues: AssistIssue[]): string {
  return issues
    .map((i, n) => {
      const lines = [`${n + 1}. ${issueLabel(i)}（${severityLabel(i.severity)}）`];
      if (i.excerpt) lines.push(`原文：${i.excerpt}`);
      if (i.suggestion) lines.push(`建议：${i.suggestion}`);
      if (i.material_ids && i.material_ids.length) lines.push(`关联素材：${i.material_ids.join("、")}`);
      return lines.join("\n");
    })
    .join("\n\n");
}

// A passage's date: its publication, else its creation, in local time.
export function passageDate(hit: { published_at?: string | null; created_at?: string | null }): string {
  const raw = hit.published_at || hit.created_at || "";
  const d = new Date(raw);
  return raw && !Number.isNaN(d.getTime()) ? d.toLocaleDateString() : "时间未知";
}

// "插入到后面": after the cursor's line, a blank line before, one after unless one follows.
export function afterLineInsertion(doc: string, lineEnd: number, text: string): { at: number; insert: string; cursor: number } {
  const rest = doc.slice(lineEnd);
  const trailing = rest.startsWith("\n\n") ? "" : "\n\n";
  const insert = `\n\n${text}${trailing}`;
  return { at: lineEnd, insert, cursor: 2 + text.length };
}
