// The pretty-printers load on first use: they are large and most sessions never format.

export async function formatMarkdown(text: string): Promise<string> {
  const [{ format }, markdownPlugin] = await Promise.all([import("prettier/standalone"), import("prettier/plugins/markdown")]);
  return format(text, { parser: "markdown", plugins: [markdownPlugin], printWidth: 80, proseWrap: "preserve" });
}

export async function formatCss(text: string): Promise<string> {
  const [{ format }, postcssPlugin] = await Promise.all([import("prettier/standalone"), import("prettier/plugins/postcss")]);
  return format(text, { parser: "css", plugins: [postcssPlugin], printWidth: 80 });
}

export const FORMAT_FAILED = "格式化 Markdown 失败";

type ArticleStore = () => { post: { content: string }; updatePost(c: string): void; flushSource(): void };

// Formats the text the pane shows; text typed while the formatter ran is kept, unformatted.
export async function formatArticleContent(get: ArticleStore): Promise<void> {
  get().flushSource();
  const source = get().post.content;
  const formatted = await formatMarkdown(source);
  get().flushSource();
  if (get().post.content === source) get().updatePost(formatted);
}

// The toolbar's and the shortcut's formatting: a failure is only reported to the console.
export async function formatArticle(get: ArticleStore): Promise<void> {
  try {
    await formatArticleContent(get);
  } catch (e) {
    console.error(FORMAT_FAILED, e);
  }
}
