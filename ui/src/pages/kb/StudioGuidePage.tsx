import { Link } from "react-router-dom";
import { BookOpen, PenLine, Settings2, type LucideIcon } from "lucide-react";
import css from "./kb.module.css";

interface Place {
  icon: LucideIcon;
  title: string;
  text: string;
  to: string;
  link: string;
}

// The AI writing tools live where the writing happens; this page only says where.
const PLACES: Place[] = [
  {
    icon: PenLine,
    title: "创作助手",
    text: "在文章编辑器右下角打开「创作助手」，可仿写创作、改写内容、生成标题与摘要，并为文章配图。",
    to: "/editor",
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
          <section key={p.to} className={css.section} aria-label={p.title}>
            <h3>
              <p.icon size={16} aria-hidden /> {p.title}
            </h3>
            <p className={css.muted}>{p.text}</p>
            <Link to={p.to}>{p.link}</Link>
          </section>
        ))}
      </div>
    </div>
  );
}
