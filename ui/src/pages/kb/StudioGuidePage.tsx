import { Link } from "react-router-dom";
import { BarChart3, BookOpen, PenLine, Settings2, type LucideIcon } from "lucide-react";
import { openNewArticle } from "../../frame/content";
import css from "./kb.module.css";

interface Place {
  icon: LucideIcon;
  title: string;
  text: string;
  link: string;
  // A route of this window, or an action that opens another window.
  to: string | (() => void);
}

// The AI writing tools live where the writing happens; this page only says where.
const PLACES: Place[] = [
  {
    icon: PenLine,
    title: "创作助手",
    text: "在文章编辑器右下角打开「创作助手」，可仿写创作、改写内容、生成标题与摘要，并为文章配图。",
    to: openNewArticle,
    link: "打开编辑器",
  },
  {
    icon: BookOpen,
    title: "我的知识库",
    text: "把资料、网页和订阅源导入知识库，创作助手生成内容时会检索其中的片段作为参考。",
    to: "/kb",
    link: "管理知识库",
  },
  {
    icon: BarChart3,
    title: "使用统计",
    text: "每次 AI 调用的成本、延迟与失败原因都有记录，可按时间、类型与状态查看。",
    to: "/kb/stats",
    link: "查看使用统计",
  },
  {
    icon: Settings2,
    title: "AI 服务配置",
    text: "使用以上功能前，先配置一个模型服务商（对话、向量与生图模型）。",
    to: "/settings/llm",
    link: "配置 AI 服务",
  },
];

export default function StudioGuidePage() {
  return (
    <div className={css.page}>
      <div className={css.head}>
        <h1>AI 工坊</h1>
      </div>
      <p className={css.muted}>AI 写作工具就在写作的地方：</p>
      <div className={css.grid}>
        {PLACES.map((p) => (
          <section key={p.title} className={css.section} aria-label={p.title}>
            <h3>
              <p.icon size={16} aria-hidden /> {p.title}
            </h3>
            <p className={css.muted}>{p.text}</p>
            {typeof p.to === "string" ? (
              <Link to={p.to}>{p.link}</Link>
            ) : (
              <button type="button" className={css.link} onClick={p.to}>
                {p.link}
              </button>
            )}
          </section>
        ))}
      </div>
    </div>
  );
}
