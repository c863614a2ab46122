import { useEffect, useRef, type ReactNode } from "react";
import { SlidersHorizontal } from "lucide-react";
import { Input, Switch } from "../ui";
import {
  getPlatformSettingSchema,
  visibleSettingSections,
  type PlatSetSetting,
  type SectionKey,
  type SettingField,
} from "../../settings-schema";
import { cascadeLevels, chooseCascade } from "./cascade";
import css from "./configForm.module.css";

export interface ConfigFormProps {
  platType: string;
  value: PlatSetSetting;
  onChange(next: PlatSetSetting): void;
  contentType?: string;
}

// Edits a publish setting by its platform's schema. It holds nothing itself: what it shows is
// `value`, and every edit hands the caller a whole new setting.
export function ConfigForm({ platType, value, onChange, contentType }: ConfigFormProps) {
  const sections = visibleSettingSections(getPlatformSettingSchema(platType), contentType);
  if (sections.length === 0) return <p className={css.empty}>此平台暂无配置字段</p>;

  const edit = (section: SectionKey, key: string, next: unknown) => {
    const copy: Record<string, unknown> = { ...(value[section] ?? {}) };
    if (next === undefined) delete copy[key];
    else copy[key] = next;
    onChange({ ...value, [section]: copy });
  };

  return (
    <div className={css.form}>
      {sections.map((s) => {
        const stored = value[s.key] ?? {};
        const shown = (f: SettingField) => (Object.hasOwn(stored, f.key) ? stored[f.key] : f.defaultValue);
        const others = s.fields.filter((f) => f.type !== "boolean");
        const switches = s.fields.filter((f) => f.type === "boolean");
        return (
          <section key={s.key} className={css.panel} aria-label={s.label}>
            <header className={css.panelHead}>
              <SlidersHorizontal size={14} aria-hidden />
              <span className={css.panelTitle}>{s.label}</span>
              <span className={css.count}>{s.fields.length} 项</span>
            </header>
            {others.map((f) => (
              <FieldRow key={f.key} field={f}>
                <FieldEditor field={f} value={shown(f)} onChange={(v) => edit(s.key, f.key, v)} />
              </FieldRow>
            ))}
            {switches.length > 0 && (
              <div className={css.switches}>
                {switches.map((f) => (
                  <FieldRow key={f.key} field={f} inline>
                    <Switch label={f.label} checked={shown(f) === true} onCheckedChange={(v) => edit(s.key, f.key, v)} />
                  </FieldRow>
                ))}
              </div>
            )}
          </section>
        );
      })}
    </div>
  );
}

function FieldRow({ field, inline, children }: { field: SettingField; inline?: boolean; children: ReactNode }) {
  return (
    <div className={inline ? css.switchRow : css.row}>
      <label className={css.label}>
        {field.label}
        {field.required && <span className={css.required}>*</span>}
      </label>
      {children}
      {field.description && <p className={css.hint}>{field.description}</p>}
    </div>
  );
}

function FieldEditor({ field, value, onChange }: { field: SettingField; value: unknown; onChange(v: unknown): void }) {
  const asText = value === undefined || value === null ? "" : String(value);
  switch (field.type) {
    case "text":
    case "password":
      return (
        <Input
          aria-label={field.label}
          type={field.type}
          autoComplete="off"
          placeholder={field.placeholder}
          value={asText}
          onChange={(e) => onChange(e.target.value)}
        />
      );
    case "textarea":
      return (
        <textarea
          aria-label={field.label}
          className={css.textarea}
          rows={3}
          placeholder={field.placeholder}
          value={asText}
          onChange={(e) => onChange(e.target.value)}
        />
      );
    case "number":
      return (
        <Input
          aria-label={field.label}
          type="number"
          placeholder={field.placeholder}
          value={asText}
          onChange={(e) => onChange(e.target.value === "" || Number.isNaN(e.target.valueAsNumber) ? undefined : e.target.valueAsNumber)}
        />
      );
    case "file":
      return <FileEditor field={field} name={asText} onChange={onChange} />;
    case "boolean":
      return <Switch label={field.label} checked={value === true} onCheckedChange={onChange} />;
    case "cascading-select":
      if (field.cascadingOptions?.length) return <CascadeEditor field={field} value={value} onChange={onChange} />;
      return <SelectEditor field={field} value={value} onChange={onChange} />;
    case "select":
      return <SelectEditor field={field} value={value} onChange={onChange} />;
  }
}

// Only the chosen file's name is kept; a cancelled pick clears it.
function FileEditor({ field, name, onChange }: { field: SettingField; name: string; onChange(v: unknown): void }) {
  const input = useRef<HTMLInputElement>(null);
  const latest = useRef(onChange);
  latest.current = onChange;
  useEffect(() => {
    const el = input.current;
    const cancelled = () => latest.current("");
    el?.addEventListener("cancel", cancelled);
    return () => el?.removeEventListener("cancel", cancelled);
  }, []);
  return (
    <label className={css.file}>
      <span>{name || "点击选择文件"}</span>
      <input
        ref={input}
        aria-label={field.label}
        type="file"
        hidden
        onChange={(e) => onChange(e.target.files?.[0]?.name ?? "")}
      />
    </label>
  );
}

function SelectEditor({ field, value, onChange }: { field: SettingField; value: unknown; onChange(v: unknown): void }) {
  const options = field.options ?? [];
  const current = options.find((o) => value !== undefined && value !== null && String(o.value) === String(value));
  return (
    <select
      aria-label={field.label}
      className={css.select}
      value={current ? String(current.value) : ""}
      onChange={(e) => {
        const picked = options.find((o) => String(o.value) === e.target.value);
        if (picked) onChange(picked.value);
      }}
    >
      <option value="" disabled>
        {field.placeholder ?? "请选择"}
      </option>
      {options.map((o) => (
        <option key={String(o.value)} value={String(o.value)}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

function CascadeEditor({ field, value, onChange }: { field: SettingField; value: unknown; onChange(v: unknown): void }) {
  const levels = cascadeLevels(field.cascadingOptions ?? [], value);
  return (
    <div className={css.cascade}>
      {levels.map((level, n) => {
        const known = level.options.some((o) => o.label === level.selected);
        return (
          <select
            key={n}
            aria-label={n === 0 ? field.label : `${field.label} 第 ${n + 1} 级`}
            className={css.select}
            value={known ? level.selected : ""}
            onChange={(e) => onChange(chooseCascade(levels, n, e.target.value))}
          >
            <option value="" disabled>
              {n === 0 ? (field.placeholder ?? "请选择") : "子分类"}
            </option>
            {level.options.map((o) => (
              <option key={o.label} value={o.label}>
                {o.label}
              </option>
            ))}
          </select>
        );
      })}
    </div>
  );
}
