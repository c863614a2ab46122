import { type ReactNode } from "react";
import { Dices, Plus, Trash2 } from "lucide-react";
import { invoke } from "../../bridge";
import { Button, Input, Switch } from "../ui";
import { BRANDS, FINGERPRINT_GUIDE_URL, PLATFORMS, randomSeed, SEED_MAX, SEED_MIN, type FingerprintForm } from "./form";
import css from "./fingerprint.module.css";

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className={css.field}>
      <span>{label}</span>
      {children}
    </label>
  );
}

export function GuideLink() {
  return (
    <button
      type="button"
      className={css.link}
      onClick={() => void invoke("open_external_url", { url: FINGERPRINT_GUIDE_URL }).catch(() => undefined)}
    >
      配置说明
    </button>
  );
}

const ADVANCED: [keyof FingerprintForm, string][] = [
  ["lang", "语言"],
  ["accept_lang", "Accept-Language"],
  ["timezone", "时区"],
  ["platform_version", "系统版本"],
  ["brand_version", "浏览器版本"],
  ["gpu_vendor", "GPU 厂商"],
  ["gpu_renderer", "GPU 渲染器"],
];

// The fingerprint fields; `common` is the host's own content placed in the common section.
export function FingerprintFieldsEditor({
  value,
  onChange,
  advancedOpen,
  onAdvancedOpenChange,
  common,
}: {
  value: FingerprintForm;
  onChange(next: FingerprintForm): void;
  advancedOpen: boolean;
  onAdvancedOpenChange(open: boolean): void;
  common?: ReactNode;
}) {
  const put = <K extends keyof FingerprintForm>(key: K, v: FingerprintForm[K]) => onChange({ ...value, [key]: v });
  const rows = value.custom_args;
  const putRow = (i: number, row: { key: string; value: string }) =>
    put("custom_args", rows.map((r, j) => (j === i ? row : r)));
  return (
    <div className={css.fields}>
      <Field label="指纹种子">
        <span className={css.inline}>
          <Input
            type="number"
            min={SEED_MIN}
            max={SEED_MAX}
            step={1}
            value={value.fingerprint}
            placeholder={`${SEED_MIN}-${SEED_MAX}`}
            onChange={(e) => put("fingerprint", e.target.value)}
          />
          <Button aria-label="随机种子" onClick={() => put("fingerprint", String(randomSeed()))}>
            <Dices size={16} />
          </Button>
        </span>
      </Field>
      <div className={css.grid}>
        <Field label="操作系统">
          <select className={css.select} value={value.platform} onChange={(e) => put("platform", e.target.value)}>
            {PLATFORMS.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="浏览器品牌">
          <select className={css.select} value={value.brand} onChange={(e) => put("brand", e.target.value)}>
            {BRANDS.map((b) => (
              <option key={b} value={b}>
                {b}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <div className={css.inline}>
        <Switch
          label="禁用非代理 UDP（WebRTC 策略）"
          checked={value.disable_non_proxied_udp}
          onCheckedChange={(v) => put("disable_non_proxied_udp", v)}
        />
        <span>
          禁用非代理 UDP（WebRTC 策略）
          <br />
          <span className={css.hint}>建议开启以保护真实 IP</span>
        </span>
      </div>
      {common}
      <div className={css.section}>
        <button
          type="button"
          className={css.toggle}
          aria-expanded={advancedOpen}
          onClick={() => onAdvancedOpenChange(!advancedOpen)}
        >
          高级配置
        </button>
        {advancedOpen && (
          <div className={css.grid}>
            {ADVANCED.map(([key, label]) => (
              <Field key={key} label={label}>
                <Input value={value[key] as string} onChange={(e) => put(key, e.target.value)} />
              </Field>
            ))}
            <Field label="CPU 核心数">
              <Input
                type="number"
                min={1}
                step={1}
                value={value.hardware_concurrency}
                onChange={(e) => put("hardware_concurrency", e.target.value)}
              />
            </Field>
          </div>
        )}
      </div>
      <div className={css.section}>
        <span>自定义参数</span>
        {rows.map((row, i) => (
          <span key={i} className={css.inline}>
            <Input aria-label="参数名" placeholder="参数名" value={row.key} onChange={(e) => putRow(i, { ...row, key: e.target.value })} />
            <Input aria-label="参数值" placeholder="参数值" value={row.value} onChange={(e) => putRow(i, { ...row, value: e.target.value })} />
            <Button variant="ghost" aria-label="删除参数" onClick={() => put("custom_args", rows.filter((_, j) => j !== i))}>
              <Trash2 size={14} />
            </Button>
          </span>
        ))}
        <Button onClick={() => put("custom_args", [...rows, { key: "", value: "" }])}>
          <Plus size={14} />
          添加参数
        </Button>
      </div>
    </div>
  );
}
