import { useEffect, useRef, useState } from "react";
import { invoke, type PlatSet } from "../../bridge";
import { ConfigForm } from "../../components/config-form";
import { Button } from "../../components/ui";
import {
  accountName,
  allSettingsPass,
  applyDefaultSet,
  chooseSet,
  defaultSetGroups,
  defaultSetSetting,
  schemaKey,
  setChoiceLabel,
  settingsPass,
  type WizardState,
} from "./wizard";
import css from "./publish.module.css";

interface Props {
  state: WizardState;
  update(fn: (s: WizardState) => WizardState): void;
  onBack(): void;
  onNext(): void;
}

const setsOf = (v: unknown): PlatSet[] => (Array.isArray(v) ? (v as PlatSet[]) : []);

export function SettingsStep({ state, update, onBack, onNext }: Props) {
  const [shownId, setShownId] = useState<number | null>(state.selected[0]?.id ?? null);
  const atEntry = useRef(state);
  const [defaultsPending, setDefaultsPending] = useState(() => defaultSetGroups(state).size);

  // On entry each platform's default set fills the accounts that have no settings yet. Moving on
  // waits for them: a quick "next" would otherwise send the request without the defaults.
  useEffect(() => {
    let live = true;
    for (const [platformId, ids] of defaultSetGroups(atEntry.current)) {
      invoke("get_plat_sets", { platformId })
        .then((sets) => {
          const setting = defaultSetSetting(setsOf(sets));
          if (live && setting) update((s) => applyDefaultSet(s, ids, setting));
        })
        .catch(() => undefined)
        .finally(() => live && setDefaultsPending((n) => n - 1));
    }
    return () => {
      live = false;
    };
  }, [update]);

  const shown = state.selected.find((a) => a.id === shownId) ?? state.selected[0];

  return (
    <div className={css.stepBody}>
      <div className={css.settingsGrid}>
        <ul className={css.settingsAccounts} aria-label="发布账号">
          {state.selected.length === 0 && <li className={css.muted}>请先选择发布账号</li>}
          {state.selected.map((a) => (
            <li key={a.id!}>
              <button type="button" className={a.id === shown?.id ? css.accountSelected : css.account} onClick={() => setShownId(a.id!)} aria-current={a.id === shown?.id || undefined}>
                <span className={css.accountName}>{accountName(a)}</span>
                {settingsPass(a, state.settings[a.id!], state.contentType) && (
                  <span className={css.passMark} aria-label="配置完整">
                    ✓
                  </span>
                )}
              </button>
            </li>
          ))}
        </ul>
        {shown && (
          <div className={css.settingsForm} aria-label={`${accountName(shown)} 的平台设置`}>
            {shown.platform_id !== null && shown.platform_id !== undefined && (
              <SetChoice key={shown.id!} platformId={shown.platform_id} chosen={state.setIds[shown.id!] ?? null} onChoose={(set) => update((s) => chooseSet(s, shown.id!, set))} />
            )}
            <ConfigForm
              platType={schemaKey(shown)}
              contentType={state.contentType ?? undefined}
              value={state.settings[shown.id!] ?? {}}
              onChange={(next) => update((s) => ({ ...s, settings: { ...s.settings, [shown.id!]: next } }))}
            />
          </div>
        )}
      </div>
      <footer className={css.footer}>
        <Button onClick={onBack}>上一步</Button>
        <Button variant="primary" disabled={!allSettingsPass(state)} busy={defaultsPending > 0} onClick={onNext}>
          下一步
        </Button>
      </footer>
    </div>
  );
}

function SetChoice({ platformId, chosen, onChoose }: { platformId: number; chosen: number | null; onChoose(set: PlatSet | null): void }) {
  const [sets, setSets] = useState<PlatSet[] | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    invoke("get_plat_sets", { platformId })
      .then((v) => live && setSets(setsOf(v).filter((s) => s.enable !== false)))
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [platformId]);

  if (failed) return <p className={css.muted}>加载配置模版失败</p>;
  if (sets === null) return <p className={css.muted}>加载配置模版...</p>;
  if (sets.length === 0) return null;
  return (
    <label className={css.setChoice}>
      <span>配置模板</span>
      <select
        value={chosen === null ? "" : String(chosen)}
        onChange={(e) => onChoose(e.target.value === "" ? null : (sets.find((s) => String(s.id) === e.target.value) ?? null))}
      >
        <option value="">使用默认配置</option>
        {sets.map((s) => (
          <option key={String(s.id)} value={String(s.id)}>
            {setChoiceLabel(s)}
          </option>
        ))}
      </select>
    </label>
  );
}
