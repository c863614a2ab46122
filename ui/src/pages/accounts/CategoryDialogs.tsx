import { useEffect, useMemo, useState } from "react";
import type { Account, Category } from "../../bridge";
import { categoryColor, matchesAccountQuery } from "../../components/account-filter";
import { Button, Dialog, Input } from "../../components/ui";
import { useAccountStore } from "../../stores/accounts";
import { useCategoryStore } from "../../stores/categories";
import { AccountChecklist, toggled } from "./AccountChecklist";
import { bySortDesc, categoryIds, categoryName } from "./rules";
import css from "./accounts.module.css";

export const CATEGORY_NAME_MAX = 64;

// The categories of one account.
export function SetCategoriesDialog({ account, onClose }: { account: Account; onClose(): void }) {
  const { list, error } = useCategoryStore();
  const current = useMemo(() => new Set(categoryIds(account)), [account]);
  const [picked, setPicked] = useState<Set<number>>(current);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    useCategoryStore.getState().clearError();
    void useCategoryStore.getState().fetchCategories();
  }, []);
  const withId = list.filter((c) => c.id != null);
  const changed = picked.size !== current.size || [...picked].some((id) => !current.has(id));

  const save = async () => {
    if (account.id == null) return;
    setBusy(true);
    const ok = await useCategoryStore.getState().setAccountCategories(account.id, [...picked]);
    if (ok) await useAccountStore.getState().fetchAccounts();
    setBusy(false);
    if (ok) onClose();
  };

  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title="设置分类" description={account.name || "未命名账号"}>
      {withId.length === 0 ? (
        <div>
          <p>暂无分类</p>
          <p className={css.hint}>先在「分类管理」中创建分类</p>
        </div>
      ) : (
        <>
          <div className={css.chips} role="group" aria-label="分类">
            {withId.map((c) => (
              <button
                key={c.id}
                type="button"
                aria-pressed={picked.has(c.id!)}
                className={`${css.chip} ${picked.has(c.id!) ? `${categoryColor(c.id).chip} ${css.chipActive}` : ""}`}
                onClick={() => setPicked((s) => toggled(s, c.id!))}
              >
                {c.name || "未命名"}
              </button>
            ))}
          </div>
          <p className={css.hint}>已选 {picked.size} 个</p>
        </>
      )}
      {error && <p className={css.error}>{error}</p>}
      <div className={css.dialogFoot}>
        <Button variant="ghost" onClick={onClose}>
          取消
        </Button>
        <Button variant="primary" disabled={!changed || busy} onClick={() => void save()}>
          保存
        </Button>
      </div>
    </Dialog>
  );
}

// Adding accounts to the filtered category, or deleting accounts of it (the accounts themselves).
export function CategoryBatchDialog({
  mode,
  category,
  onClose,
  onDone,
}: {
  mode: "add" | "delete";
  category: Category;
  onClose(): void;
  onDone(notice: string): void;
}) {
  const accounts = useAccountStore((s) => s.list);
  const error = useCategoryStore((s) => s.error);
  const [search, setSearch] = useState("");
  const [picked, setPicked] = useState<Set<number>>(new Set());
  const [busy, setBusy] = useState(false);
  useEffect(() => useCategoryStore.getState().clearError(), []);

  const cid = category.id!;
  const candidates = useMemo(() => {
    const withId = accounts.filter((a) => a.id != null);
    return mode === "add"
      ? bySortDesc(withId.filter((a) => !categoryIds(a).includes(cid)))
      : withId.filter((a) => categoryIds(a).includes(cid));
  }, [accounts, mode, cid]);
  const shown = candidates.filter((a) => matchesAccountQuery(a, search));
  const allShownPicked = shown.length > 0 && shown.every((a) => picked.has(a.id!));
  const name = categoryName(category);

  const selectAll = () =>
    setPicked((s) => {
      const next = new Set(s);
      for (const a of shown) {
        if (allShownPicked) next.delete(a.id!);
        else next.add(a.id!);
      }
      return next;
    });

  const submit = async () => {
    if (picked.size === 0) return;
    setBusy(true);
    const store = useCategoryStore.getState();
    const aids = [...picked];
    if (mode === "add") {
      const r = await store.addAccountsToCategory(cid, aids);
      if (r) {
        await useAccountStore.getState().fetchAccounts();
        onDone(`已添加 ${r.added} 个账号到「${name}」${r.skipped > 0 ? `，跳过 ${r.skipped} 个已存在账号` : ""}`);
      }
    } else {
      const r = await store.deleteAccountsInCategory(cid, aids);
      if (r) {
        await useAccountStore.getState().fetchAccounts();
        onDone(`已删除「${name}」下 ${r.deleted} 个账号`);
      }
    }
    setBusy(false);
  };

  const verb = mode === "add" ? "添加" : "删除";
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title={mode === "add" ? "批量添加账号" : "批量删除账号"} description={`「${name}」`}>
      {mode === "delete" && <p className={css.error}>删除后不可恢复。只会删除你勾选的账号，不会删除分类本身。</p>}
      <div className={css.header}>
        <Input aria-label="搜索账号" placeholder="搜索账号" value={search} onChange={(e) => setSearch(e.target.value)} />
        <Button onClick={selectAll} disabled={shown.length === 0}>
          {allShownPicked ? "取消全选" : "全选当前结果"}
        </Button>
      </div>
      <AccountChecklist accounts={shown} picked={picked} onPick={setPicked} />
      {error && <p className={css.error}>{error}</p>}
      <div className={css.dialogFoot}>
        <Button variant="ghost" onClick={onClose}>
          取消
        </Button>
        <Button variant={mode === "add" ? "primary" : "danger"} disabled={busy || picked.size === 0} onClick={() => void submit()}>
          {verb} {picked.size} 个
        </Button>
      </div>
    </Dialog>
  );
}

export function categoryFormError(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === "") return "请输入分类名称";
  if (trimmed.length > CATEGORY_NAME_MAX) return `分类名称不能超过 ${CATEGORY_NAME_MAX} 个字符`;
  return null;
}

function CategoryForm({ editing, onClose }: { editing: Category | null; onClose(): void }) {
  const error = useCategoryStore((s) => s.error);
  const [name, setName] = useState(editing?.name ?? "");
  const [description, setDescription] = useState(editing?.description ?? "");
  const [check, setCheck] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => useCategoryStore.getState().clearError(), []);

  const submit = async () => {
    const problem = categoryFormError(name);
    setCheck(problem);
    if (problem) return;
    setBusy(true);
    const form = { name: name.trim(), description: description.trim() };
    const store = useCategoryStore.getState();
    const saved = editing?.id != null ? await store.updateCategory(editing.id, form) : await store.createCategory(form);
    setBusy(false);
    if (saved) onClose();
  };

  return (
    <div className={css.card} aria-label={editing ? "编辑分类" : "新建分类"}>
      <strong>{editing ? "编辑分类" : "新建分类"}</strong>
      <p className={css.hint}>分类名称全局唯一，最长 {CATEGORY_NAME_MAX} 个字符。</p>
      <div className={css.field}>
        <label htmlFor="category-name">分类名称</label>
        <Input id="category-name" maxLength={CATEGORY_NAME_MAX} value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      <div className={css.field}>
        <label htmlFor="category-desc">描述</label>
        <Input id="category-desc" value={description} onChange={(e) => setDescription(e.target.value)} />
      </div>
      {(check || error) && <p className={css.error}>{check ?? error}</p>}
      <div className={css.dialogFoot}>
        <Button variant="ghost" onClick={onClose}>
          取消
        </Button>
        <Button variant="primary" busy={busy} onClick={() => void submit()}>
          保存
        </Button>
      </div>
    </div>
  );
}

export function CategoryManageDialog({ onClose }: { onClose(): void }) {
  const { list, error } = useCategoryStore();
  const [form, setForm] = useState<{ editing: Category | null } | null>(null);
  const [asking, setAsking] = useState<number | null>(null);
  useEffect(() => {
    useCategoryStore.getState().clearError();
    void useCategoryStore.getState().fetchCategories();
  }, []);
  const close = () => {
    void useAccountStore.getState().fetchAccounts();
    onClose();
  };

  return (
    <Dialog open onOpenChange={(o) => !o && close()} title="分类管理">
      {form ? (
        <CategoryForm editing={form.editing} onClose={() => setForm(null)} />
      ) : (
        <>
          <div className={css.list}>
            {list.length === 0 && <p className={css.hint}>暂无分类</p>}
            {list.map((c) => {
              const count = c.account_count ?? 0;
              return (
                <div key={c.id ?? c.name} className={css.option} aria-label={c.name || "未命名"}>
                  <span className={`${css.dot} ${categoryColor(c.id).dot}`} />
                  <div style={{ flex: 1 }}>
                    <div>
                      {c.name || "未命名"} <span className={css.hint}>{count} 个账号</span>
                    </div>
                    {c.description && <div className={css.hint}>{c.description}</div>}
                  </div>
                  {asking === c.id ? (
                    <>
                      <span>{count > 0 ? `仍有 ${count} 个账号，确认删除？` : "确认删除？"}</span>
                      <Button
                        variant="danger"
                        onClick={() => {
                          setAsking(null);
                          if (c.id != null) void useCategoryStore.getState().deleteCategory(c.id);
                        }}
                      >
                        删除
                      </Button>
                      <Button variant="ghost" onClick={() => setAsking(null)}>
                        取消
                      </Button>
                    </>
                  ) : (
                    <>
                      <Button variant="ghost" onClick={() => setForm({ editing: c })}>
                        编辑
                      </Button>
                      <Button variant="ghost" disabled={c.id == null} onClick={() => setAsking(c.id ?? null)}>
                        删除
                      </Button>
                    </>
                  )}
                </div>
              );
            })}
          </div>
          {error && <p className={css.error}>{error}</p>}
          <div className={css.dialogFoot}>
            <Button variant="primary" onClick={() => setForm({ editing: null })}>
              新建分类
            </Button>
          </div>
        </>
      )}
    </Dialog>
  );
}
