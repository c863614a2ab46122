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

type ArticleStore = () => { post: { content: string }; updatePost(c: string): void };

export async function formatArticleContent(get: ArticleStore): Promise<void> {
  const formatted = await formatMarkdown(get().post.content);
  get().updatePost(formatted);
}

// The toolbar's and the shortcut's formatting: a failure is only reported to the console.
export async function formatArticle(get: ArticleStore): Promise<void> {
  try {
    await formatArticleContent(get);
  } catch (e) {
    console.error(FORMAT_FAILED, e);
  }
}
