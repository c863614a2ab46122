import { useMemo, useState, type ReactNode } from "react";
import { Button, Dialog, Select } from "../components/ui";
import { useSettingsStore } from "../stores/settings";
import type { Theme } from "../bridge";
import { useEditorStore } from "./store";
import { applyFormat, FORMAT_MARKDOWN_KEY, FORMATS, shortcutText } from "./formatting";
import { formatArticle } from "./prettify";
import { openInsertDialog } from "./EditorTools";
import { getEditorView } from "./view";
import { render } from "./render";
import { useComputedTheme } from "./usePreview";
import { CODE_THEME_OPTIONS, COLOR_OPTIONS, FONT_OPTIONS, FONT_SIZE_OPTIONS, THEME_OPTIONS, type ThemeName } from "./theme";
import css from "../pages/editor/editor.module.css";

const NEXT_THEME: Record<Theme, Theme> = { light: "dark", dark: "system", system: "light" };

export const SYNTAX_TUTORIAL = `# 一级标题

## 二级标题

### 三级标题

段落之间空一行。单个换行会变成换行。

**加粗**、*斜体*、~~删除线~~ 和 \`行内代码\`。

- 无序列表项
- 另一项

1. 有序列表项
2. 第二项

[链接文字](https://example.com)

![图片说明](https://example.com/image.png)

> 引用的文字

\`\`\`js
console.log("代码块");
\`\`\`
`;

function OptionSelect({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: { label: string; value: string }[];
  onChange(v: string): void;
}) {
  return (
    <Select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map((o) => (
        <option key={o.label} value={o.value}>
          {o.label}
        </option>
      ))}
    </Select>
  );
}

export function StyleSelects() {
  const s = useEditorStore();
  return (
    <>
      <OptionSelect label="主题" value={s.theme} options={THEME_OPTIONS} onChange={(v) => s.setTheme(v as ThemeName)} />
      <OptionSelect label="字体" value={s.fontFamily} options={FONT_OPTIONS} onChange={s.setFontFamily} />
      <OptionSelect label="字号" value={s.fontSize} options={FONT_SIZE_OPTIONS} onChange={s.setFontSize} />
      <OptionSelect label="代码块主题" value={s.codeBlockTheme} options={CODE_THEME_OPTIONS} onChange={s.setCodeBlockTheme} />
      <span className={css.palette} role="group" aria-label="主题主色">
        {COLOR_OPTIONS.map((o) => (
          <button
            key={o.value}
            type="button"
            title={o.label}
            aria-label={o.label}
            aria-pressed={s.primaryColor === o.value}
            className={css.swatch}
            style={{ background: o.value }}
            onClick={() => s.setPrimaryColor(o.value)}
          />
        ))}
      </span>
    </>
  );
}

function SyntaxHelp() {
  const [open, setOpen] = useState(false);
  const theme = useComputedTheme();
  const s = useEditorStore();
  const html = useMemo(
    () =>
      open
        ? render(
            {
              theme,
              fonts: s.fontFamily,
              size: s.fontSize,
              isUseIndent: s.isUseIndent,
              legend: s.legend,
              isCiteStatus: s.isCiteStatus,
              isCountStatus: s.isCountStatus,
            },
            SYNTAX_TUTORIAL,
          ).html
        : "",
    [open, theme, s.fontFamily, s.fontSize, s.isUseIndent, s.legend, s.isCiteStatus, s.isCountStatus],
  );
  return (
    <>
      <Button variant="ghost" title="Markdown 语法（示例对照）" onClick={() => setOpen(true)}>
        Markdown 语法帮助
      </Button>
      <Dialog
        open={open}
        onOpenChange={setOpen}
        title="Markdown 语法"
        description="左侧为示例原文，右侧为渲染效果，可任意查阅与对照。"
      >
        <div className={css.help}>
          <pre className={css.helpSource}>{SYNTAX_TUTORIAL}</pre>
          {/* Inert: the renderer escapes the text it writes itself and sanitises the rest (render()). */}
          <div className={`${css.helpPreview} preview-wrapper`} dangerouslySetInnerHTML={{ __html: html }} />
        </div>
      </Dialog>
    </>
  );
}

export function formatTitle(label: string, key: string): string {
  return `${label}（${shortcutText(key)}）`;
}

export function TopBar({ fileMenu }: { fileMenu?: ReactNode }) {
  const toggleToc = useEditorStore((s) => s.toggleTocSlider);
  const tocOpen = useEditorStore((s) => s.isOpenTocSlider);
  const cssOpen = useEditorStore((s) => s.isOpenRightSlider);
  const toggleCss = useEditorStore((s) => s.toggleRightSlider);
  const readingTime = useEditorStore((s) => s.readingTime);
  const theme = useSettingsStore((s) => s.theme);
  const themeLabel = `主题：${theme}`;
  return (
    <div className={css.toolbar} role="toolbar" aria-label="编辑器工具栏">
      <Button variant={tocOpen ? "primary" : "ghost"} aria-pressed={tocOpen} onClick={toggleToc}>
        目录
      </Button>
      {FORMATS.map((f) => (
        <Button
          key={f.name}
          variant="ghost"
          title={formatTitle(f.label, f.key)}
          onClick={() => {
            const view = getEditorView();
            if (view) applyFormat(view, f);
          }}
        >
          {f.label}
        </Button>
      ))}
      <Button
        variant="ghost"
        title={formatTitle("格式化", FORMAT_MARKDOWN_KEY)}
        onClick={() => void formatArticle(useEditorStore.getState)}
      >
        格式化
      </Button>
      <StyleSelects />
      {fileMenu}
      <Button variant="ghost" title="插入表格 / 链接 / 图片" onClick={() => openInsertDialog()}>
        插入内容
      </Button>
      {readingTime && readingTime.words > 0 && (
        <span className={css.count}>{`字数 ${readingTime.words} · 约 ${Math.ceil(readingTime.minutes)} 分钟`}</span>
      )}
      <Button
        variant="ghost"
        title={`${themeLabel}（点击循环）`}
        onClick={() => void useSettingsStore.getState().setTheme(NEXT_THEME[theme])}
      >
        {themeLabel}
      </Button>
      <SyntaxHelp />
      <Button variant={cssOpen ? "primary" : "ghost"} aria-pressed={cssOpen} onClick={toggleCss}>
        CSS 自定义
      </Button>
    </div>
  );
}
