import { useEffect, useState } from "react";
import { FileText, Image as ImageIcon, LayoutGrid, List, Pencil, Play, Send, Shapes } from "lucide-react";
import { invoke, type Article } from "../../bridge";
import { listenEvent } from "../../events";
import { Button, EmptyState } from "../../components/ui";
import { Choices } from "../../components/choices";
import { Pager } from "../../components/pager";
import { pageCount, useArticleStore, type StatusFilter } from "../../stores/articles";
import { useDaemonPort } from "../../stores/daemonPort";
import { DeleteAction } from "./DeleteAction";
import { KbImportButton, KbImportProvider } from "./KbImport";
import {
  cardTitle,
  coverSrc,
  dateParts,
  kindBadge,
  publishBadge,
  publishColumn,
  publishContentType,
  rowTitle,
  statusColumn,
} from "./labels";
import pages from "../pages.module.css";
import css from "./content.module.css";

export const VIEW_KEY = "article-view";
type ViewMode = "list" | "grid";

const FILTERS: { label: string; value: StatusFilter }[] = [
  { label: "全部", value: 0 },
  { label: "草稿", value: 1 },
  { label: "已发布", value: 2 },
];

function readView(): ViewMode {
  return localStorage.getItem(VIEW_KEY) === "grid" ? "grid" : "list";
}

function openEditor(a: Article) {
  const id = a.id;
  if (a.publish_type === 1) void invoke("open_article_editor", { id }).catch(() => undefined);
  else if (a.publish_type === 2) void invoke("open_edit_graph_text", { id }).catch(() => undefined);
  else if (a.publish_type === 3) void invoke("open_edit_video", { id }).catch(() => undefined);
}

function openPublish(a: Article) {
  void invoke("open_publish_window", {
    contentId: a.id,
    contentType: publishContentType(a.publish_type),
  }).catch(() => undefined);
}

function KindSymbol({ kind }: { kind: number }) {
  if (kind === 1) return <FileText size={28} />;
  if (kind === 2) return <ImageIcon size={28} />;
  if (kind === 3) return <Play size={28} />;
  return <Shapes size={28} />;
}

function Cover({ article }: { article: Article }) {
  const src = coverSrc(article.cover, useDaemonPort());
  const [broken, setBroken] = useState(false);
  if (src && !broken) return <img className={css.cover} src={src} alt="" onError={() => setBroken(true)} />;
  if (src) return <div className={css.cover} />;
  return (
    <div className={`${css.cover} ${css.gradient}`}>
      <KindSymbol kind={article.publish_type} />
    </div>
  );
}

function Actions({ article, compact }: { article: Article; compact: boolean }) {
  return (
    <span className={css.actions}>
      <Button variant="ghost" aria-label="编辑" title="编辑" onClick={() => openEditor(article)}>
        <Pencil size={14} />
      </Button>
      <Button variant="ghost" aria-label="发布" title="发布" onClick={() => openPublish(article)}>
        <Send size={14} />
      </Button>
      <KbImportButton article={article} />
      <DeleteAction id={article.id} compact={compact} />
    </span>
  );
}

function DateCell({ value }: { value: string }) {
  const parts = dateParts(value);
  if (!parts) return <td>—</td>;
  return (
    <td>
      <div>{parts.day}</div>
      <div className={pages.muted}>{parts.time}</div>
    </td>
  );
}

function ArticleCard({ article }: { article: Article }) {
  const kind = kindBadge(article.publish_type);
  const pub = publishBadge(article.publish_status);
  return (
    <div className={css.card} data-testid="article-card">
      <Cover article={article} />
      <div className={css.cardBody}>
        <div className={css.cardTitle}>{cardTitle(article)}</div>
        <div className={css.badges}>
          {kind && <span className={css.badge}>{kind}</span>}
          {pub && <span className={css.badge}>{pub}</span>}
        </div>
        <Actions article={article} compact />
      </div>
    </div>
  );
}

function ArticleRow({ article }: { article: Article }) {
  const desc = (article.desc ?? "").trim();
  return (
    <tr data-testid="article-row">
      <td>
        <div className={css.rowTitle}>{rowTitle(article)}</div>
        {desc && <div className={`${pages.muted} ${css.oneLine}`}>{desc}</div>}
        {typeof article.id === "number" && <div className={pages.muted}>#{article.id}</div>}
      </td>
      <td>{kindBadge(article.publish_type) ?? ""}</td>
      <td>{statusColumn(article.status)}</td>
      <td>{publishColumn(article.publish_status)}</td>
      <DateCell value={article.created_at} />
      <DateCell value={article.updated_at} />
      <td>
        <Actions article={article} compact={false} />
      </td>
    </tr>
  );
}

const HEADERS = ["标题", "类型", "状态", "发布", "创建", "更新", "操作"];

function Skeletons({ view }: { view: ViewMode }) {
  const items = Array.from({ length: 8 }, (_, i) => i);
  if (view === "grid") {
    return (
      <div className={css.grid}>
        {items.map((i) => (
          <div key={i} className={`${css.card} ${css.skeleton}`} data-testid="skeleton" />
        ))}
      </div>
    );
  }
  return (
    <table className={css.table}>
      <tbody>
        {items.map((i) => (
          <tr key={i} className={css.skeleton} data-testid="skeleton">
            <td colSpan={HEADERS.length} />
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export default function ContentArticlesPage() {
  const { list, total, page, isLoading, error, filters, fetchArticles, setFilters } = useArticleStore();
  const [view, setView] = useState<ViewMode>(readView);
  const [imported, setImported] = useState<string | null>(null);

  useEffect(() => {
    void useArticleStore.getState().fetchArticles(1);
    const reloadCurrent = () => void useArticleStore.getState().fetchArticles();
    const offs = [
      listenEvent("content:created", () => void useArticleStore.getState().fetchArticles(1)),
      listenEvent("content:updated", reloadCurrent),
      listenEvent("content:deleted", reloadCurrent),
      // A publish changes an item's state.
      listenEvent("publish:finished", reloadCurrent),
    ];
    return () => offs.forEach((off) => off());
  }, []);

  const chooseView = (v: ViewMode) => {
    localStorage.setItem(VIEW_KEY, v);
    setView(v);
  };
  const pages_ = pageCount(total);

  let body;
  if (list.length === 0 && isLoading) body = <Skeletons view={view} />;
  else if (list.length === 0) {
    body = (
      <EmptyState>
        <div>暂无内容</div>
        <div className={pages.muted}>发布第一篇文章后将在此展示</div>
      </EmptyState>
    );
  } else if (view === "grid") {
    body = (
      <div className={css.grid}>
        {list.map((a, i) => (
          <ArticleCard key={a.id ?? `i${i}`} article={a} />
        ))}
      </div>
    );
  } else {
    body = (
      <div className={css.tableWrap}>
        <table className={css.table}>
          <thead>
            <tr>
              {HEADERS.map((h) => (
                <th key={h}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {list.map((a, i) => (
              <ArticleRow key={a.id ?? `i${i}`} article={a} />
            ))}
          </tbody>
        </table>
      </div>
    );
  }

  return (
    <KbImportProvider onImported={setImported}>
      <div className={pages.page}>
        <div className={`${pages.pageHeader} ${css.header}`}>
          <h1 className={pages.pageTitle}>
            全部内容
            {!isLoading && total > 0 && <span className={pages.headerTotal}>{`共 ${total} 篇`}</span>}
          </h1>
          <div className={css.tools}>
            <Choices
              className={css.segment}
              label="状态"
              options={FILTERS}
              value={filters.status}
              onChoose={(status) => void setFilters({ status })}
            />
            <Button
              variant={view === "grid" ? "primary" : "ghost"}
              aria-label="网格视图"
              onClick={() => chooseView("grid")}
            >
              <LayoutGrid size={14} />
            </Button>
            <Button
              variant={view === "list" ? "primary" : "ghost"}
              aria-label="列表视图"
              onClick={() => chooseView("list")}
            >
              <List size={14} />
            </Button>
          </div>
        </div>
        {imported && <div role="status">{imported}</div>}
        {error && (
          <div className={pages.errorBanner} role="alert">
            {error}
          </div>
        )}
        <div className={isLoading && list.length > 0 ? css.dimmed : undefined}>{body}</div>
        {list.length > 0 && pages_ > 1 && (
          <Pager
            className={css.pager}
            page={page}
            pageCount={pages_}
            busy={isLoading}
            onPage={(n) => void fetchArticles(n)}
          />
        )}
      </div>
    </KbImportProvider>
  );
}
