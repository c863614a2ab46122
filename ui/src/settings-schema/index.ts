// The per-platform publish-setting schemas and the functions around a setting: look-up, defaults,
// visible sections, the required-field check, and the forms a setting takes before editing and
// before saving.
import { DEFAULT_SCHEMA, PLATFORM_SETTING_SCHEMAS } from "./table";
import { contentTypeSection, type ContentTypeName, type PlatSetSetting, type SectionKey, type SettingSection, type SettingValue } from "./types";

export * from "./types";
export { DEFAULT_SCHEMA, PLATFORM_SETTING_SCHEMAS } from "./table";

const SECTION_KEYS: readonly string[] = ["common", "article", "gt", "video"];

function sectionOf(contentType: string | null | undefined): SectionKey | undefined {
  if (!contentType || !Object.hasOwn(contentTypeSection, contentType)) return undefined;
  return contentTypeSection[contentType as ContentTypeName];
}

const isPlainObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function getPlatformSettingSchema(platType: string | null | undefined): SettingSection[] {
  if (platType && Object.hasOwn(PLATFORM_SETTING_SCHEMAS, platType)) return PLATFORM_SETTING_SCHEMAS[platType];
  return DEFAULT_SCHEMA;
}

// A flat object of every default of "common" and of the content type's section; the section's
// own defaults win over those of "common".
export function getSettingDefaults(platType: string | null | undefined, contentType?: string | null): Record<string, SettingValue> {
  const wanted = new Set<SectionKey>(["common"]);
  const own = sectionOf(contentType);
  if (own) wanted.add(own);
  const out: Record<string, SettingValue> = {};
  for (const s of getPlatformSettingSchema(platType)) {
    if (!wanted.has(s.key)) continue;
    for (const f of s.fields) if (f.defaultValue !== undefined) out[f.key] = f.defaultValue;
  }
  return out;
}

export function visibleSettingSections(sections: SettingSection[], contentType?: string | null): SettingSection[] {
  const withFields = sections.filter((s) => s.fields.length > 0);
  if (!contentType) return withFields;
  const own = sectionOf(contentType);
  return withFields.filter((s) => s.key === "common" || s.key === own);
}

// The label of the first required field without a stored value; a default shown by the form does
// not count.
export function findMissingRequiredField(
  platType: string | null | undefined,
  setting: PlatSetSetting | null | undefined,
  contentType?: string | null,
): string | null {
  for (const s of visibleSettingSections(getPlatformSettingSchema(platType), contentType)) {
    const stored = setting?.[s.key];
    for (const f of s.fields) {
      if (!f.required) continue;
      const v = isPlainObject(stored) ? stored[f.key] : undefined;
      if (v === undefined || v === null || v === "" || v === 0) return f.label;
    }
  }
  return null;
}

// A stored setting in the section form; the old flat form becomes its "common" section.
export function normalizePlatSetSetting(value: unknown): PlatSetSetting {
  if (!isPlainObject(value)) return {};
  const keys = Object.keys(value);
  const sectioned = keys.length > 0 && keys.every((k) => SECTION_KEYS.includes(k) && isPlainObject(value[k]));
  return sectioned ? (value as PlatSetSetting) : { common: value };
}

// Nothing empty is saved: null and "" values go, then sections left without values.
export function cleanPlatSetSetting(setting: PlatSetSetting): PlatSetSetting {
  const out: PlatSetSetting = {};
  for (const [key, section] of Object.entries(setting) as [SectionKey, Record<string, unknown> | undefined][]) {
    if (!isPlainObject(section)) continue;
    const kept = Object.entries(section).filter(([, v]) => v !== undefined && v !== null && v !== "");
    if (kept.length > 0) out[key] = Object.fromEntries(kept);
  }
  return out;
}
