import { useEffect, useState } from "react";
import { Check, Star } from "lucide-react";
import type { Platform, PlatSet } from "../../bridge";
import { PlatformIcon } from "../../components/account-filter";
import { ConfigForm } from "../../components/config-form";
import { Button, Dialog, Input, Switch } from "../../components/ui";
import {
  cleanPlatSetSetting,
  findMissingRequiredField,
  getPlatformSettingSchema,
  normalizePlatSetSetting,
  type PlatSetSetting,
} from "../../settings-schema";
import { usePlatSetStore } from "../../stores/platSets";
import { PLATFORM_SUPPORTED, usePlatformStore } from "../../stores/platforms";
import { DELETE_CONFIRM_MS } from "./AccountCard";
import css from "./accounts.module.css";

export const SUMMARY_CHIPS = 4;

const isDefault = (s: PlatSet) => s.default === true;
const isEnabled = (s: PlatSet) => s.enable !== false;

// The boolean values of the stored setting, section by section in schema order; the old flat form
// gives none.
export function summaryChips(platType: string, setting: unknown): { label: string; value: boolean }[] {
  const out: { label: string; value: boolean }[] = [];
  if (typeof setting !== "object" || setting === null) return out;
  for (const section of getPlatformSettingSchema(platType)) {
    const stored = (setting as Record<string, unknown>)[section.key];
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) continue;
    for (const f of section.fields) {
      const v = (stored as Record<string, unknown>)[f.key];
      if (f.type === "boolean" && typeof v === "boolean") out.push({ label: f.label, value: v });
    }
  }
  return out;
}

// The copy of a set: its name with "(副本)", the same setting, on the active platform.
export function copyArgs(set: PlatSet, platformId: number) {
  const args: { name: string; description: string; platformId: number; setting?: unknown } = {
    name: `${set.name ?? "未命名"}(副本)`,
    description: set.description ?? "",
    platformId,
  };
  if (set.setting !== undefined && set.setting !== null) args.setting = set.setting;
  return args;
}

function PlatSetCard({ set, platType, onEdit }: { set: PlatSet; platType: string; onEdit(): void }) {
  const store = usePlatSetStore.getState();
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    if (!asking) return;
    const t = setTimeout(() => setAsking(false), DELETE_CONFIRM_MS);
    return () => clearTimeout(t);
  }, [asking]);
  const chips = summaryChips(platType, set.setting);
  const id = set.id;
  const act = (run: (id: number) => void) => () => {
    if (id != null) run(id);
  };
  const copy = () => {
    const active = usePlatSetStore.getState().activePlatformId;
    if (id != null && active !== null) void store.createPlatSet(copyArgs(set, active));
  };

  return (
    <article className={`${css.card} ${isEnabled(set) ? "" : css.dim}`} aria-label={set.name ?? "未命名配置"}>
      <div className={css.titleRow}>
        <strong>{set.name ?? "未命名配置"}</strong>
        {isDefault(set) && (
          <span className={css.badge}>
            <Star size={11} aria-hidden /> 默认
          </span>
        )}
        <span className={css.spacer} />
        <Switch
          label="启用"
          checked={isEnabled(set)}
          onCheckedChange={() => {
            if (!isDefault(set)) act((i) => void store.toggleEnable(i))();
          }}
        />
      </div>
      {set.description && <p className={css.hint}>{set.description}</p>}
      <div className={css.chips}>
        {chips.length === 0 && <span className={css.hint}>无参数摘要</span>}
        {chips.slice(0, SUMMARY_CHIPS).map((c) => (
          <span key={c.label} className={`${css.chip} ${c.value ? css.check : css.off}`}>
            {c.value && <Check size={11} aria-hidden />}
            {c.label}
          </span>
        ))}
        {chips.length > SUMMARY_CHIPS && <span className={css.chip}>+{chips.length - SUMMARY_CHIPS}</span>}
      </div>
      <div className={css.actions}>
        <Button onClick={() => id != null && onEdit()}>编辑</Button>
        <Button onClick={copy}>复制</Button>
        {!isDefault(set) && <Button onClick={act((i) => void store.setDefault(i))}>设为默认</Button>}
        {!isDefault(set) &&
          (asking ? (
            <>
              <span>删除?</span>
              <Button
                variant="danger"
                onClick={() => {
                  setAsking(false);
                  act((i) => void store.deletePlatSet(i))();
                }}
              >
                确认
              </Button>
              <Button variant="ghost" onClick={() => setAsking(false)}>
                取消
              </Button>
            </>
          ) : (
            <Button variant="ghost" onClick={() => id != null && setAsking(true)}>
              删除
            </Button>
          ))}
      </div>
    </article>
  );
}

function PlatSetDialog({ platform, editing, onClose }: { platform: Platform; editing: PlatSet | null; onClose(): void }) {
  const [name, setName] = useState(editing?.name ?? "");
  const [description, setDescription] = useState(editing?.description ?? "");
  const [setting, setSetting] = useState<PlatSetSetting>(() => normalizePlatSetSetting(editing?.setting));
  const [check, setCheck] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const platType = platform.plat_type ?? "";
  const existing = editing?.id != null;

  const submit = async () => {
    if (name.trim() === "") return setCheck("请输入配置名称");
    const missing = findMissingRequiredField(platType, setting);
    if (missing) return setCheck(`请填写必填字段: ${missing}`);
    setCheck(null);
    const cleaned = cleanPlatSetSetting(setting);
    const args: { name: string; description: string; platformId: number; setting?: unknown } = {
      name: name.trim(),
      description: description.trim(),
      platformId: platform.id!,
    };
    // An existing set whose fields were all cleared must lose its old values, so it gets {}.
    if (Object.keys(cleaned).length > 0 || existing) args.setting = cleaned;
    setBusy(true);
    const store = usePlatSetStore.getState();
    if (existing) await store.updatePlatSet(editing!.id!, args);
    else await store.createPlatSet(args);
    setBusy(false);
    onClose();
  };

  return (
    <Dialog
      open
      onOpenChange={(o) => !o && !busy && onClose()}
      title={existing ? "编辑配置" : "新建配置"}
      description={`为「${platform.name ?? "未知平台"}」${existing ? "修改" : "创建"}发布配置`}
    >
      <div className={css.scroll}>
        <div className={css.field}>
          <label htmlFor="plat-set-name">
            配置名称<span className={css.required}>*</span>
          </label>
          <Input id="plat-set-name" autoFocus placeholder="如：默认配置、推广配置" value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <div className={css.field}>
          <label htmlFor="plat-set-desc">描述</label>
          <Input id="plat-set-desc" placeholder="简要说明此配置的用途" value={description} onChange={(e) => setDescription(e.target.value)} />
        </div>
        <div className={css.divider}>发布参数</div>
        <ConfigForm platType={platType} value={setting} onChange={setSetting} />
      </div>
      {check && (
        <p className={css.error} role="alert">
          {check}
        </p>
      )}
      <div className={css.dialogFoot}>
        <Button variant="ghost" disabled={busy} onClick={onClose}>
          取消
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void submit()}>
          {busy ? "保存中…" : existing ? "保存" : "创建"}
        </Button>
      </div>
    </Dialog>
  );
}

export default function PlatSetPage() {
  const platforms = usePlatformStore((s) => s.list);
  const { list, activePlatformId, isLoading, error } = usePlatSetStore();
  const [dialog, setDialog] = useState<{ editing: PlatSet | null } | null>(null);
  const supported = platforms.filter((p) => p.status === PLATFORM_SUPPORTED);
  const active = supported.find((p) => p.id === activePlatformId);

  useEffect(() => {
    void usePlatformStore.getState().fetchPlatforms();
  }, []);
  useEffect(() => {
    const first = supported[0];
    if (first && first.id != null && usePlatSetStore.getState().activePlatformId === null) {
      void usePlatSetStore.getState().fetchPlatSets(first.id);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the supported list follows `platforms`
  }, [platforms]);

  const enabled = list.filter(isEnabled).length;
  return (
    <div className={css.page}>
      <header className={css.header}>
        <h1>发布配置</h1>
        {!isLoading && list.length > 0 && <span className={css.headerCount}>共 {list.length} 个</span>}
        <span className={css.spacer} />
        {active && (
          <Button variant="primary" onClick={() => setDialog({ editing: null })}>
            新建配置
          </Button>
        )}
      </header>
      {supported.length > 0 && (
        <div className={css.tabs} role="tablist" aria-label="平台">
          {supported.map((p) => (
            <button
              key={p.id ?? p.name}
              type="button"
              role="tab"
              aria-selected={p.id === activePlatformId}
              className={`${css.tab} ${p.id === activePlatformId ? css.tabActive : ""}`}
              onClick={() => {
                if (p.id != null && p.id !== activePlatformId) void usePlatSetStore.getState().fetchPlatSets(p.id);
              }}
            >
              {p.icon && (
                <span className={css.smallIcon}>
                  <PlatformIcon icon={p.icon} />
                </span>
              )}
              {p.name ?? "未知"}
            </button>
          ))}
        </div>
      )}
      {error && (
        <div className={css.banner} role="alert">
          {error}
        </div>
      )}
      {!isLoading && active && list.length > 0 && (
        <div className={css.figures}>
          <div className={css.counter}>
            <strong>{list.length}</strong>
            <span>总配置</span>
          </div>
          <div className={css.counter}>
            <strong>{enabled}</strong>
            <span>已启用</span>
          </div>
          <div className={css.counter}>
            <strong>{list.some(isDefault) ? "已设定" : "未设定"}</strong>
            <span>默认</span>
          </div>
        </div>
      )}
      {isLoading ? (
        <div className={css.setGrid} aria-busy>
          {Array.from({ length: 4 }, (_, i) => (
            <div key={i} className={css.placeholder} />
          ))}
        </div>
      ) : (
        list.length > 0 && (
          <div className={css.setGrid}>
            {list.map((s, i) => (
              <PlatSetCard key={s.id ?? `i${i}`} set={s} platType={active?.plat_type ?? ""} onEdit={() => setDialog({ editing: s })} />
            ))}
          </div>
        )
      )}
      {!isLoading && !error && active && list.length === 0 && (
        <div className={css.hint}>
          <p>该平台暂无发布配置</p>
          <p>点击右上角按钮创建第一个配置</p>
        </div>
      )}
      {!isLoading && supported.length === 0 && <p className={css.hint}>暂无已支持的平台</p>}
      {dialog && active && <PlatSetDialog platform={active} editing={dialog.editing} onClose={() => setDialog(null)} />}
    </div>
  );
}
