import { useCallback, useRef, useState } from "react";
import { ChevronDown, FileText, Image, PenLine, Rocket, Video } from "lucide-react";
import { invoke, type Article } from "../bridge";
import { contentType } from "./content";
import { useOutsidePress } from "./useOutside";
import css from "./frame.module.css";

export function CreateMenu() {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(root, open, close);
  const entries = [
    { label: "文章", line: "Markdown创作", icon: FileText, run: () => invoke("open_article_editor") },
    { label: "图文", line: "图片配文发布", icon: Image, run: () => invoke("open_create_graph_text") },
    { label: "视频", line: "上传视频内容", icon: Video, run: () => invoke("open_create_video") },
  ];
  return (
    <div className={css.menuRoot} ref={root}>
      <button type="button" className={css.barButton} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <PenLine size={15} aria-hidden />
        创作
        <ChevronDown size={14} aria-hidden />
      </button>
      {open && (
        <div className={css.menu} role="menu">
          {entries.map((e) => (
            <button
              key={e.label}
              type="button"
              role="menuitem"
              className={css.menuItem}
              onClick={() => {
                close();
                e.run().catch(() => undefined);
              }}
            >
              <e.icon size={16} aria-hidden />
              <span className={css.resultText}>
                <span className={css.resultTitle}>{e.label}</span>
                <span className={css.resultMeta}>{e.line}</span>
              </span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function QuickPublishMenu() {
  const [open, setOpen] = useState(false);
  const [loading, setLoading] = useState(false);
  const [items, setItems] = useState<Article[]>([]);
  const root = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(root, open, close);

  const toggle = () => {
    if (open) return close();
    setOpen(true);
    setLoading(true);
    invoke("get_article_list", { params: { page: { current: 1, size: 20 } } })
      .then(
        (r) => setItems(r.list ?? []),
        () => setItems([]),
      )
      .finally(() => setLoading(false));
  };

  return (
    <div className={css.menuRoot} ref={root}>
      <button type="button" className={`${css.barButton} ${css.barPrimary}`} aria-expanded={open} onClick={toggle}>
        <Rocket size={15} aria-hidden />
        快速发布
      </button>
      {open && (
        <div className={`${css.menu} ${css.menuWide}`} role="menu">
          <div className={css.menuHead}>
            <strong>选择要发布的内容</strong>
            <span>选择后进入发布流程</span>
          </div>
          {loading ? (
            <div className={css.searchNote}>加载中...</div>
          ) : items.length === 0 ? (
            <div className={css.searchNote}>暂无可发布的内容</div>
          ) : (
            items.map((item, i) => {
              const type = contentType(item.publish_type);
              return (
                <button
                  key={`${item.id}-${i}`}
                  type="button"
                  role="menuitem"
                  className={css.menuItem}
                  onClick={() => {
                    if (item.id === undefined || item.id === null) return;
                    close();
                    invoke("open_publish_window", { contentId: item.id, contentType: type.name }).catch(() => undefined);
                  }}
                >
                  <type.icon size={16} aria-hidden />
                  <span className={css.resultTitle}>{item.title || "无标题"}</span>
                  <span className={css.resultMeta}>{type.label}</span>
                </button>
              );
            })
          )}
        </div>
      )}
    </div>
  );
}
