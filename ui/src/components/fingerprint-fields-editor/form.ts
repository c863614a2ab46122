import type { CustomArg, FingerprintTemplate, TemplateArgs } from "../../bridge";

// The fingerprint form shared by the template page and the account dialog. Seed and core count are
// kept as typed text; templates store them as numbers, account flags as text.
export interface FingerprintForm {
  fingerprint: string;
  platform: string;
  brand: string;
  lang: string;
  accept_lang: string;
  timezone: string;
  platform_version: string;
  brand_version: string;
  hardware_concurrency: string;
  gpu_vendor: string;
  gpu_renderer: string;
  disable_non_proxied_udp: boolean;
  custom_args: CustomArg[];
}

export const PLATFORMS = [
  { value: "windows", label: "Windows" },
  { value: "linux", label: "Linux" },
  { value: "macos", label: "macOS" },
] as const;

export const BRANDS = ["Chrome", "Edge", "Opera", "Vivaldi"] as const;

export const SEED_MIN = 10000;
export const SEED_MAX = 99999;

// An outside guide to the values of these fields.
export const FINGERPRINT_GUIDE_URL = "https://quorvane.app/docs/fingerprint";

export function emptyForm(): FingerprintForm {
  return {
    fingerprint: "",
    platform: "windows",
    brand: "Chrome",
    lang: "",
    accept_lang: "",
    timezone: "",
    platform_version: "",
    brand_version: "",
    hardware_concurrency: "",
    gpu_vendor: "",
    gpu_renderer: "",
    disable_non_proxied_udp: true,
    custom_args: [],
  };
}

// A whole number drawn uniformly from SEED_MIN to SEED_MAX.
export function randomSeed(random: () => number = Math.random): number {
  return SEED_MIN + Math.floor(random() * (SEED_MAX - SEED_MIN + 1));
}

export function formFromTemplate(t: FingerprintTemplate): FingerprintForm {
  return {
    fingerprint: t.fingerprint == null ? "" : String(t.fingerprint),
    platform: t.platform,
    brand: t.brand,
    lang: t.lang,
    accept_lang: t.accept_lang,
    timezone: t.timezone,
    platform_version: t.platform_version,
    brand_version: t.brand_version,
    hardware_concurrency: t.hardware_concurrency == null ? "" : String(t.hardware_concurrency),
    gpu_vendor: t.gpu_vendor,
    gpu_renderer: t.gpu_renderer,
    disable_non_proxied_udp: t.disable_non_proxied_udp,
    custom_args: t.custom_args.map((a) => ({ ...a })),
  };
}

type TextField = Exclude<keyof FingerprintForm, "disable_non_proxied_udp" | "custom_args">;

// Form field -> flag key, in the order the flags object is built.
const FLAG_KEYS: [TextField | "disable_non_proxied_udp", string][] = [
  ["fingerprint", "fingerprint"],
  ["platform", "fingerprint-platform"],
  ["brand", "fingerprint-brand"],
  ["lang", "lang"],
  ["accept_lang", "accept-lang"],
  ["timezone", "timezone"],
  ["platform_version", "fingerprint-platform-version"],
  ["brand_version", "fingerprint-brand-version"],
  ["hardware_concurrency", "fingerprint-hardware-concurrency"],
  ["gpu_vendor", "fingerprint-gpu-vendor"],
  ["gpu_renderer", "fingerprint-gpu-renderer"],
  ["disable_non_proxied_udp", "disable-non-proxied-udp"],
];

function asText(v: unknown): string {
  if (v == null) return "";
  if (typeof v === "string") return v;
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}

// An account's stored flags text into the form; anything that is not a JSON object gives the empty form.
export function formFromFlags(text: string | null | undefined): FingerprintForm {
  const form = emptyForm();
  if (!text) return form;
  let flags: unknown;
  try {
    flags = JSON.parse(text);
  } catch {
    return form;
  }
  if (flags === null || typeof flags !== "object" || Array.isArray(flags)) return form;
  const known = new Map(FLAG_KEYS.map(([field, key]) => [key, field]));
  for (const [key, value] of Object.entries(flags as Record<string, unknown>)) {
    const field = known.get(key);
    if (field === undefined) {
      form.custom_args.push({ key, value: asText(value) });
    } else if (field === "disable_non_proxied_udp") {
      form.disable_non_proxied_udp = value == null ? true : value !== false && value !== "false";
    } else if (value != null) {
      form[field] = asText(value);
    }
  }
  return form;
}

const trimmedOrNull = (s: string) => (s.trim() === "" ? null : s.trim());

// The form as an account's flags: the twelve fixed keys, then the custom rows (a row named like a
// fixed key replaces its value).
export function flagsFromForm(form: FingerprintForm): Record<string, unknown> {
  const flags: Record<string, unknown> = {};
  for (const [field, key] of FLAG_KEYS) {
    if (field === "disable_non_proxied_udp") flags[key] = form.disable_non_proxied_udp;
    else if (field === "fingerprint" || field === "hardware_concurrency") flags[key] = trimmedOrNull(form[field]);
    else if (field === "platform" || field === "brand") flags[key] = form[field];
    else flags[key] = form[field].trim();
  }
  for (const row of form.custom_args) {
    const key = row.key.trim();
    if (key !== "") flags[key] = row.value;
  }
  return flags;
}

function numberOrNull(s: string): number | null {
  const t = s.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

// The form as the arguments of the template commands.
export function templateArgsFromForm(name: string, form: FingerprintForm): TemplateArgs {
  return {
    name: name.trim(),
    fingerprint: numberOrNull(form.fingerprint),
    platform: form.platform,
    brand: form.brand,
    lang: form.lang.trim(),
    acceptLang: form.accept_lang.trim(),
    timezone: form.timezone.trim(),
    platformVersion: form.platform_version.trim(),
    brandVersion: form.brand_version.trim(),
    hardwareConcurrency: numberOrNull(form.hardware_concurrency),
    gpuVendor: form.gpu_vendor.trim(),
    gpuRenderer: form.gpu_renderer.trim(),
    disableNonProxiedUdp: form.disable_non_proxied_udp,
    customArgs: form.custom_args.filter((a) => a.key.trim() !== "").map((a) => ({ key: a.key, value: a.value })),
  };
}
