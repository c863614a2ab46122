// The shapes of a platform's publish-setting schema and of the setting object it edits.

export type SectionKey = "common" | "article" | "gt" | "video";

// Sections of setting keys; a value is a text, a number or a boolean (a cascading choice is a text).
export type PlatSetSetting = Partial<Record<SectionKey, Record<string, unknown>>>;

export type FieldType = "text" | "password" | "number" | "textarea" | "select" | "cascading-select" | "file" | "boolean";

export type SettingValue = number | string | boolean;

export interface SettingOption {
  label: string;
  value: number | string;
}

export interface CascadingOption {
  label: string;
  children?: CascadingOption[];
}

export interface SettingField {
  key: string;
  label: string;
  type: FieldType;
  defaultValue?: SettingValue;
  options?: SettingOption[];
  cascadingOptions?: CascadingOption[];
  required?: boolean;
  description?: string;
  placeholder?: string;
}

export interface SettingSection {
  key: SectionKey;
  label: string;
  fields: SettingField[];
}

export type ContentTypeName = "article" | "graphText" | "video";

export const contentTypeSection: Record<ContentTypeName, SectionKey> = {
  article: "article",
  graphText: "gt",
  video: "video",
};

export const SECTION_LABELS: Record<SectionKey, string> = {
  common: "通用",
  article: "文章",
  gt: "图文",
  video: "视频",
};
