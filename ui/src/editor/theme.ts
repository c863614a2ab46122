// Renderer themes, style choices and the computation that lays the user's
// custom CSS over the chosen theme.

export type StyleMap = Record<string, string>;

export interface Theme {
  base: StyleMap;
  block: Record<string, StyleMap>;
  inline: Record<string, StyleMap>;
}

export type ThemeName = "default" | "grace";
export type Legend = "title-alt" | "alt-title" | "title" | "alt" | "none";

export const THEME_OPTIONS: { label: string; value: ThemeName }[] = [
  { label: "经典", value: "default" },
  { label: "优雅", value: "grace" },
];

export const FONT_OPTIONS: { label: string; value: string }[] = [
  {
    label: "无衬线",
    value:
      "-apple-system-font,BlinkMacSystemFont, Helvetica Neue, PingFang SC, Hiragino Sans GB , Microsoft YaHei UI , Microsoft YaHei ,Arial,sans-serif",
  },
  {
    label: "衬线",
    value:
      "Optima-Regular, Optima, PingFangSC-light, PingFangTC-light, 'PingFang SC', Cambria, Cochin, Georgia, Times, 'Times New Roman', serif",
  },
  { label: "等宽", value: "Menlo, Monaco, 'Courier New', monospace" },
];

export const FONT_SIZE_OPTIONS: { label: string; value: string }[] = [
  { label: "更小", value: "12px" },
  { label: "稍小", value: "13px" },
  { label: "推荐", value: "14px" },
  { label: "稍大", value: "15px" },
  { label: "更大", value: "16px" },
];

export const COLOR_OPTIONS: { label: string; value: string }[] = [
  { label: "经典蓝", value: "#0F4C81" },
  { label: "翡翠绿", value: "#009874" },
  { label: "活力橘", value: "#FA5151" },
  { label: "柠檬黄", value: "#FECE00" },
  { label: "薰衣紫", value: "#92617E" },
  { label: "天空蓝", value: "#55C9EA" },
  { label: "玫瑰金", value: "#B76E79" },
  { label: "橄榄绿", value: "#556B2F" },
  { label: "石墨黑", value: "#333333" },
  { label: "雾烟灰", value: "#A9A9A9" },
  { label: "樱花粉", value: "#FFB7C5" },
];

export const LEGEND_OPTIONS: { label: string; value: Legend }[] = [
  { label: "title 优先", value: "title-alt" },
  { label: "alt 优先", value: "alt-title" },
  { label: "只显示 title", value: "title" },
  { label: "只显示 alt", value: "alt" },
  { label: "不显示", value: "none" },
];

// The highlighter's published sheets, in the order its styles folder lists them.
const CODE_THEME_NAMES = (
  "1c-light a11y-dark a11y-light agate an-old-hope androidstudio arduino-light arta ascetic " +
  "atom-one-dark-reasonable atom-one-dark atom-one-light brown-paper codepen-embed color-brewer dark default " +
  "devibeans docco far felipec foundation github-dark-dimmed github-dark github gml googlecode gradient-dark " +
  "gradient-light grayscale hybrid idea intellij-light ir-black isbl-editor-dark isbl-editor-light kimbie-dark " +
  "kimbie-light lightfair lioshi magula mono-blue monokai-sublime monokai night-owl nnfx-dark nnfx-light nord " +
  "obsidian panda-syntax-dark panda-syntax-light paraiso-dark paraiso-light pojoaque purebasic qtcreator-dark " +
  "qtcreator-light rainbow routeros school-book shades-of-purple srcery stackoverflow-dark stackoverflow-light " +
  "sunburst tokyo-night-dark tokyo-night-light tomorrow-night-blue tomorrow-night-bright vs vs2015 xcode xt256"
).split(" ");

export const CODE_THEME_OPTIONS: { label: string; value: string }[] = CODE_THEME_NAMES.map((n) => ({
  label: n,
  value: `${n}.min.css`,
}));

export const DEFAULT_CODE_THEME = "github-dark.min.css";

export function normalizeCodeBlockTheme(value: unknown): string {
  const first = CODE_THEME_OPTIONS[0].value;
  if (typeof value !== "string" || value === "") return first;
  const name = value.slice(value.lastIndexOf("/") + 1);
  return CODE_THEME_OPTIONS.some((o) => o.value === name) ? name : first;
}

const codeThemeSheets = import.meta.glob("../../node_modules/highlight.js/styles/*.min.css", {
  query: "?raw",
  import: "default",
}) as Record<string, () => Promise<string>>;

// The CSS text of a code-block theme, bundled with the interface.
export async function loadCodeThemeCss(file: string): Promise<string> {
  const key = Object.keys(codeThemeSheets).find((k) => k.endsWith(`/${normalizeCodeBlockTheme(file)}`));
  return key ? codeThemeSheets[key]() : "";
}

const alertColors = {
  note: "#478be6",
  tip: "#57ab5a",
  important: "#986ee2",
  warning: "#c69026",
  caution: "#e5534b",
} as const;

function alertBlocks(): Record<string, StyleMap> {
  const out: Record<string, StyleMap> = {};
  for (const [kind, color] of Object.entries(alertColors)) {
    out[`blockquote_${kind}`] = { "border-left-color": color };
    out[`blockquote_title_${kind}`] = { color };
    out[`blockquote_p_${kind}`] = {};
  }
  return out;
}

export const defaultTheme: Theme = {
  base: {
    "--md-primary-color": "#000000",
    "text-align": "left",
    "line-height": "1.75",
  },
  block: {
    container: {},
    h1: {
      display: "table",
      padding: "0 1em",
      "border-bottom": "2px solid var(--md-primary-color)",
      margin: "2em auto 1em",
      color: "#3f3f3f",
      "font-size": "1.2em",
      "font-weight": "bold",
      "text-align": "center",
    },
    h2: {
      display: "table",
      padding: "0 0.2em",
      margin: "4em auto 2em",
      color: "#fff",
      background: "var(--md-primary-color)",
      "font-size": "1.2em",
      "font-weight": "bold",
      "text-align": "center",
    },
    h3: {
      "padding-left": "8px",
      "border-left": "3px solid var(--md-primary-color)",
      margin: "2em 8px 0.75em 0",
      "font-size": "1.1em",
      "font-weight": "bold",
      "line-height": "1.2",
    },
    h4: { margin: "2em 8px 0.5em", color: "var(--md-primary-color)", "font-size": "1em", "font-weight": "bold" },
    h5: { margin: "1.5em 8px 0.5em", color: "var(--md-primary-color)", "font-size": "1em", "font-weight": "bold" },
    h6: { margin: "1.5em 8px 0.5em", color: "var(--md-primary-color)", "font-size": "1em" },
    p: { margin: "1.5em 8px", "letter-spacing": "0.1em" },
    blockquote: {
      "font-style": "normal",
      padding: "1em",
      "border-left": "4px solid var(--md-primary-color)",
      "border-radius": "6px",
      background: "rgba(27,31,35,.05)",
      "margin-bottom": "1em",
    },
    blockquote_p: { display: "block", "font-size": "1em", "letter-spacing": "0.1em", margin: "0" },
    blockquote_title: { display: "flex", "align-items": "center", gap: "0.5em", "margin-bottom": "0.5em" },
    ...alertBlocks(),
    code_pre: {
      "font-size": "14px",
      "overflow-x": "auto",
      "border-radius": "8px",
      padding: "1em",
      "line-height": "1.5",
      margin: "10px 8px",
    },
    code: {
      margin: "0",
      "white-space": "nowrap",
      "font-family": "Menlo, Operator Mono, Consolas, Monaco, monospace",
    },
    image: { display: "block", "max-width": "100%", margin: "0.1em auto 0.5em", "border-radius": "4px" },
    ol: { "padding-left": "1em", "margin-left": "0" },
    ul: { "list-style": "circle", "padding-left": "1em", "margin-left": "0" },
    footnotes: { margin: "0.5em 8px", "font-size": "80%" },
    figure: { margin: "1.5em 8px" },
    hr: {
      "border-style": "solid",
      "border-width": "1px 0 0",
      "border-color": "rgba(0,0,0,0.1)",
      "-webkit-transform-origin": "0 0",
      "-webkit-transform": "scale(1, 0.5)",
      "transform-origin": "0 0",
      transform: "scale(1, 0.5)",
      height: "0.4em",
      margin: "1.5em 0",
    },
  },
  inline: {
    listitem: { "text-indent": "-1em", display: "block", margin: "0.2em 8px" },
    codespan: {
      "font-size": "90%",
      color: "#d14",
      background: "rgba(27,31,35,.05)",
      padding: "3px 5px",
      "border-radius": "4px",
    },
    em: { "font-style": "italic", "font-size": "inherit" },
    link: { color: "#576b95" },
    wx_link: { color: "#576b95", "text-decoration": "none" },
    strong: { color: "var(--md-primary-color)", "font-weight": "bold", "font-size": "inherit" },
    table: { color: "#3f3f3f" },
    thead: { background: "rgba(0, 0, 0, 0.05)", "font-weight": "bold", color: "#3f3f3f" },
    tr: {},
    td: { border: "1px solid #dfdfdf", padding: "0.25em 0.5em", color: "#3f3f3f", "word-break": "keep-all" },
    footnote: { "font-size": "12px", color: "#3f3f3f" },
    figcaption: { "text-align": "center", color: "#888", "font-size": "0.8em" },
  },
};

const graceOverrides: Partial<Theme> = {
  base: { "line-height": "1.75" },
  block: {
    container: {},
    h1: { padding: "0.5em 1em", "font-size": "1.4em", "text-shadow": "2px 2px 4px rgba(0,0,0,0.1)" },
    h2: { padding: "0.3em 1em", "border-radius": "8px", "font-size": "1.3em", "box-shadow": "0 4px 6px rgba(0,0,0,0.1)" },
    h3: { "padding-left": "12px", "font-size": "1.2em", "border-left": "4px solid var(--md-primary-color)" },
    h4: { "font-size": "1.1em" },
    blockquote: {
      "font-style": "italic",
      padding: "1em 1em 1em 2em",
      "border-left": "4px solid var(--md-primary-color)",
      "border-radius": "6px",
      "box-shadow": "0 4px 6px rgba(0,0,0,0.05)",
    },
    "markdown-alert": { "font-style": "italic" },
    code_pre: { "box-shadow": "inset 0 0 10px rgba(0,0,0,0.05)" },
    image: { "border-radius": "8px", "box-shadow": "0 4px 8px rgba(0,0,0,0.1)" },
    ol: { "padding-left": "1.5em" },
    ul: { "list-style": "none", "padding-left": "1.5em" },
    hr: {
      height: "1px",
      border: "none",
      margin: "2em 0",
      background: "linear-gradient(to right, rgba(0,0,0,0), rgba(0,0,0,0.1), rgba(0,0,0,0))",
    },
  },
  inline: {
    listitem: { margin: "0.5em 8px" },
    table: { "border-collapse": "separate", "border-spacing": "0", "border-radius": "8px", overflow: "hidden", "box-shadow": "0 4px 6px rgba(0,0,0,0.1)" },
    td: { padding: "0.5em 1em" },
  },
};

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function deepMerge<T>(base: T, over: unknown): T {
  if (!isPlainObject(base) || !isPlainObject(over)) return (over === undefined ? base : over) as T;
  const out: Record<string, unknown> = { ...base };
  for (const [k, v] of Object.entries(over)) out[k] = k in out ? deepMerge(out[k], v) : v;
  return out as T;
}

export const themes: Record<ThemeName, Theme> = {
  default: defaultTheme,
  grace: deepMerge(defaultTheme, graceOverrides),
};

// Lenient on purpose: the preview must follow whatever the user typed, even a
// half-written rule; the CSS panel reports syntax errors separately.
export function parseCustomCss(css: string): Record<string, StyleMap> {
  const rules: Record<string, StyleMap> = {};
  let text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  while (text.includes("{") && text.includes("}")) {
    const open = text.indexOf("{");
    const close = text.indexOf("}");
    if (close < open) break;
    const selectors = text
      .slice(0, open)
      .split(",")
      .map((s) => s.trim());
    const decls: StyleMap = {};
    for (const part of text.slice(open + 1, close).split(";")) {
      const d = part.trim();
      const colon = d.indexOf(":");
      if (colon < 0) continue;
      const name = d.slice(0, colon).trim();
      if (!name) continue;
      decls[name] = d.slice(colon + 1).trim();
    }
    for (const sel of selectors) rules[sel] = { ...rules[sel], ...decls };
    text = text.slice(close + 1);
  }
  return rules;
}

const CUSTOM_BLOCK_KEYS = [
  "container", "h1", "h2", "h3", "h4", "h5", "h6", "code", "code_pre", "p", "hr", "blockquote",
  "blockquote_note", "blockquote_tip", "blockquote_important", "blockquote_warning", "blockquote_caution",
  "blockquote_p", "blockquote_p_note", "blockquote_p_tip", "blockquote_p_important", "blockquote_p_warning",
  "blockquote_p_caution", "blockquote_title", "blockquote_title_note", "blockquote_title_tip",
  "blockquote_title_important", "blockquote_title_warning", "blockquote_title_caution", "image", "ul", "ol",
];
const CUSTOM_INLINE_KEYS = ["strong", "codespan", "link", "wx_link", "listitem"];

export interface StyleChoice {
  theme: string;
  fontSize: string;
  primaryColor: string;
  customCss: string;
}

export function computeTheme(choice: StyleChoice): Theme {
  const size = Number(choice.fontSize.replace("px", ""));
  const px = Number.isNaN(size) ? 14 : size;
  const source = themes[choice.theme as ThemeName] ?? themes.default;
  const theme: Theme = structuredClone(source);
  for (let level = 1; level <= 6; level++) {
    const h = theme.block[`h${level}`];
    if (h && typeof h["font-size"] === "string") {
      const lead = parseFloat(h["font-size"]);
      if (!Number.isNaN(lead)) h["font-size"] = `${lead * px}px`;
    }
  }
  theme.base["--md-primary-color"] = choice.primaryColor;
  const rules = parseCustomCss(choice.customCss);
  for (const key of CUSTOM_BLOCK_KEYS) {
    if (rules[key]) theme.block[key] = { ...theme.block[key], ...rules[key] };
  }
  for (const key of CUSTOM_INLINE_KEYS) {
    if (rules[key]) theme.inline[key] = { ...theme.inline[key], ...rules[key] };
  }
  theme.base["--md-primary-color"] = choice.primaryColor;
  return theme;
}

const TEMPLATE_NAMES: [string, string][] = [
  ["container", "容器"], ["h1", "一级标题"], ["h2", "二级标题"], ["h3", "三级标题"], ["h4", "四级标题"],
  ["h5", "五级标题"], ["h6", "六级标题"], ["image", "图片"], ["blockquote", "引用块"],
  ["blockquote_p", "引用段落"], ["blockquote_note", "提示块 Note"], ["blockquote_tip", "提示块 Tip"],
  ["blockquote_important", "提示块 Important"], ["blockquote_warning", "提示块 Warning"],
  ["blockquote_caution", "提示块 Caution"], ["blockquote_title", "提示块标题"],
  ["blockquote_title_note", "Note 标题"], ["blockquote_title_tip", "Tip 标题"],
  ["blockquote_title_important", "Important 标题"], ["blockquote_title_warning", "Warning 标题"],
  ["blockquote_title_caution", "Caution 标题"], ["blockquote_p_note", "Note 段落"],
  ["blockquote_p_tip", "Tip 段落"], ["blockquote_p_important", "Important 段落"],
  ["blockquote_p_warning", "Warning 段落"], ["blockquote_p_caution", "Caution 段落"], ["p", "段落"],
  ["hr", "分割线"], ["codespan", "行内代码"], ["strong", "粗体"], ["link", "链接"],
  ["wx_link", "公众号文章链接"], ["ol", "有序列表"], ["ul", "无序列表"], ["li", "列表项"],
  ["code", "代码"], ["code_pre", "代码块"],
];

export const CUSTOM_CSS_TEMPLATE =
  "/*\n * 自定义样式：可在文件菜单中格式化\n * 使用 var(--md-primary-color) 引用主题色\n */\n" +
  TEMPLATE_NAMES.map(([name, label]) => `\n/* ${label} */\n${name} {\n}\n`).join("");
