import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { FolderCog, Plus, SquareArrowOutUpRight } from "lucide-react";
import type { Account } from "../../bridge";
import { AccountFingerprintDialog } from "../../components/fingerprint-fields-editor";
import { TagIcon, categoryColor } from "../../components/account-filter";
import { Button, EmptyState, Input } from "../../components/ui";
import { listenAccountLogout } from "../../stores/notifications";
import { useAccountStore } from "../../stores/accounts";
import { useCategoryStore } from "../../stores/categories";
import { usePlatformStore } from "../../stores/platforms";
import { useProxyStore } from "../../stores/proxy";
import { AccountCard } from "./AccountCard";
import { AddAccountDialog } from "./AddAccountDialog";
import { BatchOpenDialog } from "./BatchOpenDialog";
import { BindProxyDialog } from "./BindProxyDialog";
import { CategoryBatchDialog, CategoryManageDialog, SetCategoriesDialog } from "./CategoryDialogs";
import {
  hasProxy,
  publishCounts,
  statusCounts,
  visibleAccounts,
  type CategoryFilter,
  type PublishFilter,
  type StatusFilter,
} from "./rules";
import css from "./accounts.module.css";

export const HIGHLIGHT_MS = 4000;

type OpenDialog =
  | { kind: "add" | "batchOpen" | "manage" }
  | { kind: "proxy" | "fingerprint" | "categories"; account: Account }
  | { kind: "batchAdd" | "batchDelete" }
  | null;

const STATUS_COUNTERS: [StatusFilter, string][] = [
  ["all", "总数"],
  ["online", "在线"],
  ["offline", "离线"],
  ["proxied", "代理"],
  ["fingerprinted", "指纹"],
];
const PUBLISH_COUNTERS: [PublishFilter, string][] = [
  ["all", "全部"],
  ["video", "视频"],
  ["graph_text", "图文"],
  ["article", "文章"],
];

function Counter({ label, value, active, onClick }: { label: string; value: number; active: boolean; onClick(): void }) {
  return (
    <button type="button" className={`${css.counter} ${active ? css.counterActive : ""}`} aria-pressed={active} onClick={onClick}>
      <strong>{value}</strong>
      <span>{label}</span>
    </button>
  );
}

export default function AccountsPage() {
  const { list, error } = useAccountStore();
  const platforms = usePlatformStore((s) => s.list);
  const categories = useCategoryStore((s) => s.list);
  const pool = useProxyStore((s) => s.list);
  const location = useLocation();
  const navigate = useNavigate();

  const [status, setStatus] = useState<StatusFilter>("all");
  const [publish, setPublish] = useState<PublishFilter>("all");
  const [category, setCategory] = useState<CategoryFilter>(null);
  const [search, setSearch] = useState("");
  const [highlight, setHighlight] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [dialog, setDialog] = useState<OpenDialog>(null);

  useEffect(() => {
    void usePlatformStore.getState().fetchPlatforms();
    void useAccountStore.getState().fetchAccounts();
    void useCategoryStore.getState().fetchCategories();
  }, []);

  // A logout the daemon reports changes an account's state: the list follows it.
  useEffect(() => listenAccountLogout(() => void useAccountStore.getState().fetchAccounts()), []);

  // The bell's logout entry names the account to find, also when the page is already open; the state is
  // cleared so a reload does not repeat it.
  useEffect(() => {
    const state = location.state as { highlightAccount?: unknown } | null;
    if (!state || !("highlightAccount" in state)) return;
    navigate(location.pathname, { replace: true, state: null });
    void useAccountStore.getState().fetchAccounts();
    if (typeof state.highlightAccount === "string") setHighlight(state.highlightAccount);
  }, [location, navigate]);
  useEffect(() => {
    if (highlight === null) return;
    const t = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(t);
  }, [highlight]);

  // A card showing a bound proxy needs the pool for its label.
  const needsPool = list.some(hasProxy);
  useEffect(() => {
    if (needsPool && useProxyStore.getState().list.length === 0) void useProxyStore.getState().fetchProxies();
  }, [needsPool]);

  const statuses = useMemo(() => statusCounts(list), [list]);
  const publishes = useMemo(() => publishCounts(list, platforms), [list, platforms]);
  const shown = useMemo(
    () => visibleAccounts(list, platforms, { status, publish, category, search }),
    [list, platforms, status, publish, category, search],
  );
  const chosenCategory = typeof category === "number" ? categories.find((c) => c.id === category) : undefined;
  const chooseCategory = (next: CategoryFilter) => {
    setCategory((current) => (current === next ? null : next));
    setNotice(null);
  };
  const holdsAccounts = chosenCategory ? list.some((a) => (a.categories ?? []).some((c) => c.id === chosenCategory.id)) : false;

  return (
    <div className={css.page}>
      <header className={css.header}>
        <h1>账号管理</h1>
        {search.trim() !== "" && (
          <span className={css.headerCount}>
            {shown.length}/{list.length}
          </span>
        )}
        <span className={css.spacer} />
        <Input className={css.search} aria-label="搜索账号" placeholder="搜索账号" value={search} onChange={(e) => setSearch(e.target.value)} />
        {list.length > 0 && (
          <Button
            onClick={() => {
              useAccountStore.getState().clearError();
              setDialog({ kind: "batchOpen" });
            }}
          >
            <SquareArrowOutUpRight size={14} aria-hidden />
            批量打开后台
          </Button>
        )}
        <Button onClick={() => setDialog({ kind: "manage" })}>
          <FolderCog size={14} aria-hidden />
          管理分类
        </Button>
        <Button variant="primary" onClick={() => setDialog({ kind: "add" })}>
          <Plus size={14} aria-hidden />
          添加账号
        </Button>
      </header>

      <div className={css.counters} role="group" aria-label="状态筛选">
        {STATUS_COUNTERS.map(([key, label]) => (
          <Counter key={key} label={label} value={statuses[key]} active={status === key && key !== "all"} onClick={() => setStatus((s) => (s === key ? "all" : key))} />
        ))}
      </div>
      <div className={css.counters} role="group" aria-label="发布类型筛选">
        {PUBLISH_COUNTERS.map(([key, label]) => (
          <Counter key={key} label={label} value={publishes[key]} active={publish === key && key !== "all"} onClick={() => setPublish((s) => (s === key ? "all" : key))} />
        ))}
      </div>

      <div className={css.strip} role="group" aria-label="分类筛选">
        <TagIcon />
        <button type="button" className={`${css.chip} ${category === null ? css.chipActive : ""}`} onClick={() => { setCategory(null); setNotice(null); }}>
          全部
        </button>
        <button type="button" className={`${css.chip} ${category === "untagged" ? css.chipActive : ""}`} onClick={() => chooseCategory("untagged")}>
          未分类
        </button>
        {categories
          .filter((c) => c.id != null)
          .map((c) => (
            <button
              key={c.id}
              type="button"
              className={`${css.chip} ${categoryColor(c.id).chip} ${category === c.id ? css.chipActive : ""}`}
              aria-pressed={category === c.id}
              onClick={() => chooseCategory(c.id!)}
            >
              <span className={`${css.dot} ${categoryColor(c.id).dot}`} />
              {c.name || "未命名"}
            </button>
          ))}
        {chosenCategory && (
          <>
            <span className={css.spacer} />
            <Button onClick={() => setDialog({ kind: "batchAdd" })}>批量添加账号</Button>
            <Button variant="danger" disabled={!holdsAccounts} onClick={() => setDialog({ kind: "batchDelete" })}>
              批量删除账号
            </Button>
          </>
        )}
      </div>

      {error && (
        <div className={css.banner} role="alert">
          {error}
        </div>
      )}
      {notice && (
        <div className={css.notice} role="status">
          {notice}
        </div>
      )}

      {list.length === 0 ? (
        <EmptyState>
          暂无账号
          <br />
          <span className={css.hint}>点击右上角按钮添加第一个账号</span>
        </EmptyState>
      ) : shown.length === 0 ? (
        <EmptyState>
          无匹配账号
          <br />
          <span className={css.hint}>尝试更换搜索关键词或筛选条件</span>
        </EmptyState>
      ) : (
        <div className={css.grid}>
          {shown.map((a, i) => (
            <AccountCard
              key={a.id ?? `i${i}`}
              account={a}
              pool={pool}
              highlighted={highlight !== null && a.name === highlight}
              onBindProxy={() => setDialog({ kind: "proxy", account: a })}
              onFingerprint={() => setDialog({ kind: "fingerprint", account: a })}
              onCategories={() => setDialog({ kind: "categories", account: a })}
            />
          ))}
        </div>
      )}

      <AddAccountDialog open={dialog?.kind === "add"} onOpenChange={(o) => setDialog(o ? { kind: "add" } : null)} platforms={platforms} />
      {dialog?.kind === "batchOpen" && (
        <BatchOpenDialog
          onClose={() => setDialog(null)}
          onOpened={(n) => {
            setDialog(null);
            setNotice(`已为 ${n} 个账号打开管理后台`);
          }}
        />
      )}
      {dialog?.kind === "manage" && <CategoryManageDialog onClose={() => setDialog(null)} />}
      {dialog?.kind === "proxy" && <BindProxyDialog account={dialog.account} onClose={() => setDialog(null)} />}
      {dialog?.kind === "categories" && <SetCategoriesDialog account={dialog.account} onClose={() => setDialog(null)} />}
      {dialog?.kind === "fingerprint" && dialog.account.id != null && (
        <AccountFingerprintDialog
          account={{ ...dialog.account, id: dialog.account.id }}
          flags={dialog.account.flags}
          open
          onOpenChange={(o) => !o && setDialog(null)}
          onSaved={async () => {
            await useAccountStore.getState().fetchAccounts();
            setDialog(null);
          }}
        />
      )}
      {(dialog?.kind === "batchAdd" || dialog?.kind === "batchDelete") && chosenCategory && (
        <CategoryBatchDialog
          mode={dialog.kind === "batchAdd" ? "add" : "delete"}
          category={chosenCategory}
          onClose={() => setDialog(null)}
          onDone={(text) => {
            setDialog(null);
            setNotice(text);
          }}
        />
      )}
    </div>
  );
}
