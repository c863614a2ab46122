import type { Account } from "../../bridge";
import css from "./accounts.module.css";

export function toggled(set: Set<number>, id: number): Set<number> {
  const next = new Set(set);
  if (!next.delete(id)) next.add(id);
  return next;
}

// The tick list of the batch dialogs; accounts without an id are filtered out before.
export function AccountChecklist({
  accounts,
  picked,
  onPick,
}: {
  accounts: Account[];
  picked: Set<number>;
  onPick(update: (picked: Set<number>) => Set<number>): void;
}) {
  return (
    <div className={css.list}>
      {accounts.map((a) => (
        <label key={a.id} className={css.option}>
          <input type="checkbox" checked={picked.has(a.id!)} onChange={() => onPick((s) => toggled(s, a.id!))} />
          {a.name || "未命名账号"} <span className={css.hint}>{a.platform_name}</span>
        </label>
      ))}
    </div>
  );
}
