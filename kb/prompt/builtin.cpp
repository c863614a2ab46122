/*
 * Keeps the built-in prompt templates as compile-time strings and exposes them by name through
 * builtins(). The texts use the {{.Field}}, {{if}}, {{range}} and {{end}} actions that
 * Template::parse accepts, and are filled from a Value record at render time.
 */
#include "prompt/builtin.hpp"

#include <array>

namespace qv::kb::prompt {

namespace {

// Needs a record with a Content field; rendering this against data without one fails with "can't
// evaluate field Content".
constexpr std::string_view kTitle =
    "请为以下文章生成 3 个吸引点击且不夸张的标题，每行一个，按吸引力降序：\n\n{{.Content}}";

constexpr std::string_view kSummary = "请为以下文章生成 100 字以内的中文摘要，突出核心观点与结论：\n\n{{.Content}}";

// Fields and materials appear only when present; the task list is prose because the language has
// no comparisons: the model reads the action itself.
constexpr std::string_view kAssist =
    R"(你正在协助用户撰写当前这篇主稿：只围绕主稿完成任务，不要生成各平台分发稿，也不要保存本次对话。

【任务】
{{.Task}}
{{if .Action}}【操作】
{{.Action}}
{{end}}{{if .Tone}}【语气】
{{.Tone}}
{{end}}{{if .Goal}}【写作目标】
{{.Goal}}
{{end}}{{if .Title}}【标题】
{{.Title}}
{{end}}{{if .Context}}【上下文】
{{.Context}}
{{end}}{{if .Content}}【待处理文本】
{{.Content}}
{{end}}{{if .Materials}}【知识库素材】
{{range .Materials}}素材{{if .Title}}《{{.Title}}》{{end}}：
{{if .SourceURL}}来源链接：{{.SourceURL}}
{{end}}{{if .PublishedAt}}发布时间：{{.PublishedAt}}
{{end}}{{if .Tags}}标签：{{range .Tags}}{{.}} {{end}}
{{end}}
{{.Content}}
---
{{end}}{{end}}
请根据任务直接输出结果：
- outline：操作为“找选题”时，给出 5 到 8 个选题建议，每个写明推荐理由、可引用的素材和适合的切入角度；
  其他情况输出 Markdown 大纲，每个章节写明写作意图，有素材时注明该章节应引用哪些素材。
- expand：操作为“资料整理”时，把素材整理为背景、观点、案例、数据、可引用片段、写作建议六部分；
  其他情况输出可直接放入正文的内容，只写素材明确支持的事实。
- imitate：把素材主要当作文风范本，学习语气、句式、节奏、结构、开头与结尾方式和表达密度；
  不照抄素材句子，除非写作目标明确要求，不复用素材中的事实、人物、案例和数据；
  操作为“整篇文章仿写”时输出完整文章，操作为“选中段落仿写”时只输出改写后的段落。
- rewrite：只润色待处理文本，保留核心事实，不生成多平台版本。
- diagnose：只输出 JSON，格式为 {"issues":[...]}；每个问题包含 type、severity、excerpt、message、suggestion、material_ids；
  type 取 missing_source、contradiction、structure、duplicate、clickbait、weak_conclusion 之一；
  severity 取 low、medium、high 之一；素材不支持的事实标记为待核实，并尽量关联可引用的素材。

不要输出与任务无关的寒暄或解释。)";

// Every field the assist template names must exist in the data record, even when empty: {{if
// .Tone}} on a missing field is an execution error, not false. The same holds inside the Materials
// range, where each item needs Title, SourceURL, PublishedAt, Tags and Content.
constexpr std::array kBuiltins{
    Builtin{"title", kTitle},
    Builtin{"summary", kSummary},
    Builtin{"assist", kAssist},
};

}  // namespace

// The span views a static constexpr array of views into string literals, so it stays valid for the
// whole program.
std::span<const Builtin> builtins() { return kBuiltins; }

}  // namespace qv::kb::prompt
