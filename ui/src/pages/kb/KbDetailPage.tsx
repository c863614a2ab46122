import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { ArrowLeft, Loader2, Trash2 } from "lucide-react";
import { Button } from "../../components/ui";
import { Pager } from "../../components/pager";
import { kbApi } from "../../kb/api";
import { articleFailureText, errorText, failureDetail, isMasterKeyNotSetError, reportKbToast } from "../../kb/errors";
import type { KbArticle, KnowledgeBase } from "../../kb/schemas";
import { useKbStatusStore } from "../../kb/status";
import { ARTICLE_PAGE_SIZE, byCreatedDesc, pageCount, useArticleStatusPolling } from "./detail";
import { FeedPanel } from "./FeedPanel";
import { ImportArticleDialog } from "./ImportArticleDialog";
import { DeleteKbDialog, KbFormDialog, useAlive } from "./KbListPage";
import { SearchPanel } from "./SearchPanel";
import css from "./kb.module.css";
import { KbDatabaseNotice } from "./KbDatabaseNotice";

const STATUS: Record<KbArticle["status"], [string, string]> = {
  pending: ["排队中", "var(--muted)"],
  processing: ["处理中", "#3b82f6"],
  done: ["已就绪", "#059669"],
  failed: ["失败", "#e11d48"],
};

export function ArticleStatusBadge({ status }: { status: KbArticle["status"] }) {
  const [label, color] = STATUS[status];
  return (
    <span className={`${css.badge} ${status === "processing" ? css.pulse : ""}`} style={{ color }} data-status={status}>
      {status === "processing" && <Loader2 size={12} className={css.spin} aria-hidden />}
      {label}
    </span>
  );
}

type Tab = "articles" | "feeds" | "search";

export default function KbDetailPage() {
  const { id } = useParams();
  if (!id) return <p>无效的知识库 ID</p>;
  return <KbDetail key={id} id={id} />;
}

function KbDetail({ id }: { id: string }) {
  const navigate = useNavigate();
  const llmConfigured = useKbStatusStore((s) => s.llmConfigured);
  const [kb, setKb] = useState<KnowledgeBase | null>(null);
  const [articles, setArticles] = useState<KbArticle[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState("");
  const [tab, setTab] = useState<Tab>("articles");
  const [editOpen, setEditOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  const alive = useAlive();
  const pageRef = useRef(page);
  pageRef.current = page;

  const load = useCallback(
    async (n: number) => {
      setLoading(true);
      setLoadError("");
      let base: KnowledgeBase;
      try {
        base = await kbApi.getKnowledgeBase(id);
      } catch (e) {
        reportKbToast(`加载知识库失败：${errorText(e)}`);
        if (!alive.current) return;
        setKb(null);
        setLoadError("知识库加载失败");
        setLoading(false);
        return;
      }
      if (!alive.current) return;
      setKb(base);
      try {
        const r = await kbApi.listArticles(id, { page: n, page_size: ARTICLE_PAGE_SIZE });
        if (!alive.current) return;
        setArticles(byCreatedDesc(r.list));
        setTotal(r.total);
        setPage(n);
      } catch (e) {
        if (!isMasterKeyNotSetError(e)) reportKbToast(`加载文章失败：${errorText(e)}`);
        if (!alive.current) return;
        setArticles([]);
        setTotal(0);
      }
      setLoading(false);
    },
    [id, alive],
  );

  useEffect(() => {
    useKbStatusStore.getState().setCurrentKb(id);
    void load(1);
    return () => useKbStatusStore.getState().setCurrentKb(null);
  }, [id, load]);

  const polled = useArticleStatusPolling(id, articles);
  const readyCount = useMemo(() => articles.filter((a) => a.status === "done").length, [articles]);
  const pages = pageCount(total);

  async function removeArticle(a: KbArticle) {
    if (!window.confirm(`确认删除「${a.title || "未命名文章"}」？此操作不可恢复。`)) return;
    try {
      await kbApi.deleteArticle(id, a.id);
      if (!alive.current) return;
      const only = articles.length === 1;
      setArticles((l) => l.filter((x) => x.id !== a.id));
      setTotal((t) => t - 1);
      if (only && pageRef.current > 1) void load(pageRef.current - 1);
    } catch (e) {
      reportKbToast(`删除失败：${errorText(e)}`);
    }
  }

  const imported = (a: KbArticle) => {
    setArticles((l) => [a, ...l.filter((x) => x.id !== a.id)]);
    setTotal((t) => t + 1);
    setImportOpen(false);
    if (pageRef.current !== 1) void load(1);
  };

  return (
    <div className={css.page}>
      <KbDatabaseNotice />
      <div className={css.head}>
        <Button variant="ghost" onClick={() => navigate("/kb")}>
          <ArrowLeft size={14} /> 返回列表
        </Button>
        <h1>{kb ? kb.name : loadError || (loading ? "加载中…" : "")}</h1>
        <span style={{ marginLeft: "auto" }} />
        <Button disabled={!kb} onClick={() => setEditOpen(true)}>
          编辑
        </Button>
        <Button variant="danger" disabled={!kb} onClick={() => setDeleteOpen(true)}>
          删除
        </Button>
        <Button variant="primary" disabled={!kb} onClick={() => setImportOpen(true)}>
          导入文章
        </Button>
      </div>
      {kb?.description && <p className={css.muted}>{kb.description}</p>}
      {!llmConfigured && (
        <div className={css.row} role="note">
          <span>当前未配置 AI 服务，导入的文章可以排队，但向量化与检索需要 AI 服务才能完成。</span>
          <Button onClick={() => navigate("/settings/llm")}>去配置</Button>
        </div>
      )}
      <div className={css.row}>
        <div role="tablist" className={css.row}>
          {(
            [
              ["articles", "文章"],
              ["feeds", "RSS 订阅"],
              ["search", "语义检索"],
            ] as [Tab, string][]
          ).map(([k, label]) => (
            <Button key={k} role="tab" aria-selected={tab === k} variant={tab === k ? "primary" : "default"} onClick={() => setTab(k)}>
              {label}
            </Button>
          ))}
        </div>
        <span style={{ marginLeft: "auto" }} />
        <span aria-label="文章数">文章数 {loading ? "—" : total}</span>
        <span aria-label="已就绪">已就绪 {loading ? "—" : readyCount}</span>
        {kb && <span>创建时间 {new Date(kb.created_at).toLocaleDateString("zh-CN")}</span>}
      </div>
      {tab === "articles" &&
        (loading ? (
          [0, 1, 2].map((i) => <div key={i} className={css.tile} style={{ height: 44 }} />)
        ) : articles.length === 0 ? (
          <div className={css.panel}>
            <strong>还没有文章</strong>
            <p className={css.muted}>导入第一篇文章，AI 就能从这里学到你的风格</p>
            <Button variant="primary" disabled={!kb} onClick={() => setImportOpen(true)}>
              导入文章
            </Button>
          </div>
        ) : (
          <>
            <ul className={css.page} style={{ padding: 0 }} aria-label="文章列表">
              {articles.map((a) => {
                const shown = polled[a.id] ?? a;
                return (
                <li key={a.id} className={css.row} aria-label={a.title || "未命名文章"}>
                  <strong>{a.title || "未命名文章"}</strong>
                  <ArticleStatusBadge status={shown.status} />
                  {shown.status === "failed" && <span className={css.error}>{articleFailureText(shown.error_message)}</span>}
                  <span className={css.muted}>{a.word_count.toLocaleString("zh-CN")} 字</span>
                  <span className={css.muted}>
                    {new Date(a.created_at).toLocaleString("zh-CN", { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" })}
                  </span>
                  <Button variant="ghost" aria-label="删除文章" onClick={() => void removeArticle(a)}>
                    <Trash2 size={14} />
                  </Button>
                  {shown.status === "failed" && failureDetail(shown.error_message) && (
                    <span className={css.detail}>{shown.error_message}</span>
                  )}
                </li>
                );
              })}
            </ul>
            {total > ARTICLE_PAGE_SIZE && (
              <Pager words page={page} pageCount={pages} busy={loading} onPage={(n) => void load(n)} />
            )}
          </>
        ))}
      {tab === "feeds" && (
        <FeedPanel
          kbId={id}
          onArticlesChanged={(n) => {
            setTotal((t) => t + n);
            void load(pageRef.current);
          }}
        />
      )}
      {tab === "search" && <SearchPanel kbId={id} />}
      <KbFormDialog
        mode="edit"
        open={editOpen}
        base={kb}
        onClose={() => setEditOpen(false)}
        onDone={(next) => {
          if (!alive.current) return;
          setKb(next);
          setEditOpen(false);
        }}
      />
      <DeleteKbDialog base={deleteOpen ? kb : null} onClose={() => setDeleteOpen(false)} onDeleted={() => alive.current && navigate("/kb")} />
      <ImportArticleDialog
        kbId={id}
        open={importOpen}
        onClose={() => setImportOpen(false)}
        onImported={(a) => alive.current && imported(a)}
        onFailed={(kept) => {
          if (!alive.current) return;
          if (kept) setImportOpen(false);
          void load(1);
        }}
      />
    </div>
  );
}
