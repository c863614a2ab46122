// The document a fresh editor opens with: one of each element the renderer styles.
export const SAMPLE_DOCUMENT = `# 欢迎使用 Markdown 编辑器

在左侧书写，右侧即时预览。预览中的每个元素都带有内联样式，可直接复制到各平台。

## 文字

**粗体**、*斜体*、~~删除线~~ 与 \`行内代码\`。

> 引用一段话。

> [!TIP]
> 提示块以 [!NOTE]、[!TIP]、[!IMPORTANT]、[!WARNING] 或 [!CAUTION] 开头。

## 列表

1. 第一项
2. 第二项

- 无序项
- 另一项

## 链接与图片

[链接文字](https://example.com)

![图片说明](https://picsum.photos/600/300 "图片标题")

## 表格

| 名称 | 说明 |
|---|---|
| 主题 | 经典或优雅 |
| 主色 | 十一种可选 |

## 代码

\`\`\`js
function greet(name) {
  return \`Hello, \${name}\`;
}
\`\`\`

## 公式

行内公式 $E = mc^2$，块级公式：

$$
\\int_0^1 x^2\\,dx = \\frac{1}{3}
$$

## 图表

\`\`\`mermaid
graph LR
  写作 --> 预览 --> 发布
\`\`\`

---

开始写作吧。
`;
