import { useMemo, useState } from "react";
import type { Account } from "../../bridge";
import { matchesAccountQuery } from "../../components/account-filter";
import { Button, Dialog, Input } from "../../components/ui";
import { useAccountStore } from "../../stores/accounts";
import { AccountChecklist } from "./AccountChecklist";
import { accountCategoryNames, bySortDesc } from "./rules";
import css from "./accounts.module.css";

const ALL = "\u0000all";
const NONE = "\u0000none";

export function BatchOpenDialog({ onClose, onOpened }: { onClose(): void; onOpened(count: number): void }) {
  const list = useAccountStore((s) => s.list);
  const error = useAccountStore((s) => s.error);
  const [category, setCategory] = useState(ALL);
  const [search, setSearch] = useState("");
  const [picked, setPicked] = useState<Set<number>>(new Set());
  const [busy, setBusy] = useState(false);

  const candidates = useMemo(() => bySortDesc(list.filter((a) => a.id != null)), [list]);
  const names = useMemo(() => accountCategoryNames(candidates), [candidates]);
  const inCategory = (a: Account) =>
    category === ALL
      ? true
      : category === NONE
        ? (a.categories ?? []).length === 0
        : (a.categories ?? []).some((c) => (c.name?.trim() || "未分类") === category);
  const shown = candidates.filter((a) => inCategory(a) && matchesAccountQuery(a, search));

  const open = async () => {
    setBusy(true);
    const ids = [...picked];
    const ok = await useAccountStore.getState().openManager(ids);
    setBusy(false);
    if (ok) onOpened(ids.length);
  };

  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title="批量打开管理后台">
      <div className={css.header}>
        <select aria-label="分类" className={css.editor} style={{ width: "auto" }} value={category} onChange={(e) => setCategory(e.target.value)}>
          <option value={ALL}>全部分类</option>
          <option value={NONE}>无分类</option>
          {names.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
        <Input aria-label="搜索账号" placeholder="搜索账号" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <p className={css.hint}>
        当前 {shown.length} / 共 {candidates.length} 个，已选 {picked.size} 个
      </p>
      <AccountChecklist accounts={shown} picked={picked} onPick={setPicked} />
      {error && <p className={css.error}>{error}</p>}
      <div className={css.dialogFoot}>
        <Button variant="ghost" onClick={onClose}>
          取消
        </Button>
        <Button variant="primary" disabled={busy || picked.size === 0} onClick={() => void open()}>
          打开 {picked.size} 个
        </Button>
      </div>
    </Dialog>
  );
}
