import { useEffect, useMemo, useState } from "react";
import { Check, Search } from "lucide-react";
import { invoke, type Account, type Category, type Platform } from "../../bridge";
import { PlatformIcon } from "../../components/account-filter";
import { listenAccountLogout } from "../../stores/notifications";
import { Button, EmptyState, Input } from "../../components/ui";
import {
  accountName,
  allFilteredSelected,
  candidates,
  filterAccounts,
  keepCandidates,
  noCandidateText,
  sameFilter,
  tagChips,
  toggleAccount,
  toggleChip,
  toggleFiltered,
  type TagFilter,
  type WizardState,
} from "./wizard";
import css from "./publish.module.css";

const asList = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

interface Props {
  state: WizardState;
  update(fn: (s: WizardState) => WizardState): void;
  onNext(): void;
}

export function AccountStep({ state, update, onNext }: Props) {
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [platforms, setPlatforms] = useState<Platform[]>([]);
  const [categories, setCategories] = useState<Category[]>([]);
  const [loading, setLoading] = useState(true);
  const [tag, setTag] = useState<TagFilter>({ kind: "all" });
  const [query, setQuery] = useState("");

  useEffect(() => {
    let live = true;
    // A failed list stays empty.
    const load = <T,>(p: Promise<unknown>, set: (v: T[]) => void) =>
      p.then((v) => live && set(asList<T>(v))).catch(() => undefined);
    void Promise.all([
      load<Account>(invoke("get_accounts"), setAccounts),
      load<Platform>(invoke("get_platforms"), setPlatforms),
    ]).finally(() => live && setLoading(false));
    void load<Category>(invoke("get_categories"), setCategories);
    // Accounts logged in or out elsewhere meanwhile: read again on returning to this window and on a
    // logout the daemon reports.
    const reload = () => void load<Account>(invoke("get_accounts"), setAccounts);
    window.addEventListener("focus", reload);
    const offLogout = listenAccountLogout(reload);
    return () => {
      live = false;
      window.removeEventListener("focus", reload);
      offLogout();
    };
  }, []);

  const list = useMemo(() => candidates(accounts, platforms, state.contentType), [accounts, platforms, state.contentType]);
  const filtered = useMemo(() => filterAccounts(list, tag, query), [list, tag, query]);

  useEffect(() => {
    if (loading) return;
    update((s) => {
      const selected = keepCandidates(s.selected, list);
      return selected === s.selected ? s : { ...s, selected };
    });
  }, [list, loading, update]);

  const isSelected = (a: Account) => state.selected.some((x) => x.id === a.id);

  let content;
  if (loading) {
    content = (
      <ul className={css.accountList} aria-busy="true">
        {[0, 1, 2, 3].map((i) => (
          <li key={i} className={css.placeholderRow} aria-hidden />
        ))}
      </ul>
    );
  } else if (list.length === 0) {
    const [title, line] = noCandidateText(accounts);
    content = (
      <EmptyState>
        <strong>{title}</strong>
        <br />
        {line}
      </EmptyState>
    );
  } else {
    content = (
      <>
        <div className={css.chips} role="group" aria-label="标签筛选">
          {tagChips(categories).map((chip) => (
            <button
              key={chip.filter.kind === "category" ? `c${chip.filter.id}` : chip.filter.kind}
              type="button"
              className={sameFilter(tag, chip.filter) ? css.chipActive : css.chip}
              aria-pressed={sameFilter(tag, chip.filter)}
              onClick={() => setTag((t) => toggleChip(t, chip.filter))}
            >
              {chip.label}
            </button>
          ))}
        </div>
        <div className={css.searchRow}>
          <Search size={14} aria-hidden />
          <Input value={query} onChange={(e) => setQuery(e.target.value)} placeholder="搜索账号、平台或备注" aria-label="搜索账号、平台或备注" />
          <Button onClick={() => update((s) => ({ ...s, selected: toggleFiltered(s.selected, filtered) }))} disabled={filtered.length === 0}>
            {allFilteredSelected(state.selected, filtered) ? "取消当前筛选" : "全选当前筛选"}
          </Button>
        </div>
        <div className={css.counters}>
          <span>
            可用账号 <strong>{filtered.length}</strong>
            {filtered.length !== list.length && ` / ${list.length}`}
          </span>
          <span>
            已选择 <strong>{state.selected.length}</strong>
          </span>
        </div>
        {filtered.length === 0 ? (
          <EmptyState>
            <strong>没有匹配的账号</strong>
            <br />
            调整标签筛选或搜索关键词后再试
          </EmptyState>
        ) : (
          <ul className={css.accountList}>
            {filtered.map((a) => (
              <li key={a.id!}>
                <button
                  type="button"
                  className={isSelected(a) ? css.accountSelected : css.account}
                  aria-pressed={isSelected(a)}
                  onClick={() => update((s) => ({ ...s, selected: toggleAccount(s.selected, a) }))}
                >
                  <span className={css.accountIcon}>{a.platform_icon && <PlatformIcon icon={a.platform_icon} />}</span>
                  <span className={css.accountText}>
                    <span className={css.accountName}>{accountName(a)}</span>
                    <span className={css.accountMeta}>
                      {a.platform_name ?? ""}
                      {a.remark ? ` · ${a.remark}` : ""}
                    </span>
                  </span>
                  {isSelected(a) && <Check size={16} aria-hidden />}
                </button>
              </li>
            ))}
          </ul>
        )}
      </>
    );
  }

  return (
    <div className={css.stepBody}>
      <div className={css.stepContent}>{content}</div>
      <footer className={css.footer}>
        <Button variant="primary" disabled={state.selected.length === 0} onClick={onNext}>
          下一步
        </Button>
      </footer>
    </div>
  );
}
