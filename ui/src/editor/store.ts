// The editor's style settings and the article being edited, kept per web view
// in local storage.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { invoke } from "../bridge";
import { selectView } from "../windows/views";
import {
  COLOR_OPTIONS,
  CUSTOM_CSS_TEMPLATE,
  DEFAULT_CODE_THEME,
  FONT_OPTIONS,
  normalizeCodeBlockTheme,
  type Legend,
  type ThemeName,
} from "./theme";
import { SAMPLE_DOCUMENT } from "./sample";
import type { ReadingTime } from "./render";

export const EDITOR_STORE_KEY = "quorvane-editor";
export const EDITOR_STORE_VERSION = 4;

export interface Post {
  title: string;
  content: string;
  updatedAt: number;
}

export interface EditorData {
  theme: ThemeName;
  fontFamily: string;
  fontSize: string;
  primaryColor: string;
  codeBlockTheme: string;
  legend: Legend;
  isMacCodeBlock: boolean;
  isUseIndent: boolean;
  isCiteStatus: boolean;
  isCountStatus: boolean;
  customCss: string;
  post: Post;
  newArticleDraft: Post | null;
  output: string;
  // The Markdown `output` was rendered from.
  outputSource: string;
  readingTime: ReadingTime | null;
  isOpenTocSlider: boolean;
  isOpenRightSlider: boolean;
  isOpenInsertDialog: boolean;
  splitRatio: number;
}

export interface EditorActions {
  setTheme(v: ThemeName): void;
  setFontFamily(v: string): void;
  setFontSize(v: string): void;
  setPrimaryColor(v: string): void;
  setCodeBlockTheme(v: string): void;
  setLegend(v: Legend): void;
  setCustomCss(v: string): void;
  toggleMacCodeBlock(): void;
  toggleUseIndent(): void;
  toggleCiteStatus(): void;
  toggleCountStatus(): void;
  updatePost(content: string): void;
  updatePostTitle(title: string): void;
  replacePost(post: Post): void;
  setNewArticleDraft(draft: Post | null): void;
  setOutput(html: string, source: string): void;
  // The source pane hands over its write still waiting for a pause in typing; every reader of the
  // article calls flushSource() first, so none takes an older copy than the pane shows.
  setSourceFlush(flush: (() => void) | null): void;
  flushSource(): void;
  setReadingTime(rt: ReadingTime | null): void;
  setSplitRatio(ratio: number): void;
  toggleTocSlider(): void;
  toggleRightSlider(): void;
  toggleInsertDialog(open?: boolean): void;
  resetStyle(): void;
  syncCustomCssFromRemote(): Promise<void>;
  saveCustomCssToRemote(css?: string): Promise<void>;
}

export type EditorState = EditorData & EditorActions;

export const DEFAULT_POST_TITLE = "未命名文章";

export function defaultPost(): Post {
  return { title: DEFAULT_POST_TITLE, content: SAMPLE_DOCUMENT, updatedAt: 0 };
}

const styleDefaults = () => ({
  theme: "default" as ThemeName,
  fontFamily: FONT_OPTIONS[0].value,
  fontSize: "14px",
  primaryColor: COLOR_OPTIONS[0].value,
  codeBlockTheme: DEFAULT_CODE_THEME,
  legend: "alt" as Legend,
  isMacCodeBlock: true,
  isUseIndent: false,
  isCiteStatus: false,
  isCountStatus: false,
  customCss: CUSTOM_CSS_TEMPLATE,
});

export function editorDefaults(): EditorData {
  return {
    ...styleDefaults(),
    post: defaultPost(),
    newArticleDraft: null,
    output: "",
    outputSource: "",
    readingTime: null,
    isOpenTocSlider: false,
    isOpenRightSlider: false,
    isOpenInsertDialog: false,
    splitRatio: 0.7,
  };
}

const PERSISTED_KEYS = [
  "theme", "fontFamily", "fontSize", "primaryColor", "codeBlockTheme", "legend", "isMacCodeBlock",
  "isUseIndent", "isCiteStatus", "isCountStatus", "post", "customCss", "isOpenTocSlider",
  "isOpenRightSlider", "splitRatio", "newArticleDraft",
] as const satisfies readonly (keyof EditorData)[];

type Persisted = Partial<Pick<EditorData, (typeof PERSISTED_KEYS)[number]>>;

export const clampSplit = (r: number) => Math.min(0.85, Math.max(0.15, r));

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function normalizePost(v: unknown): Post {
  if (isRecord(v) && typeof v.title === "string" && typeof v.content === "string") {
    return { title: v.title, content: v.content, updatedAt: typeof v.updatedAt === "number" ? v.updatedAt : Date.now() };
  }
  return defaultPost();
}

// Brings a stored state of any earlier version to the current shape.
export function migrateEditorState(stored: unknown, version: number): Persisted {
  if (!isRecord(stored)) return pickPersisted(editorDefaults());
  const state: Record<string, unknown> = { ...stored };
  if (version < 3) {
    const posts = Array.isArray(state.posts) ? state.posts : [];
    const index = typeof state.currentPostIndex === "number" ? state.currentPostIndex : -1;
    state.post = posts[index] ?? posts[0] ?? state.post;
    const toc = state.isOpenPostSlider ?? state.isOpenTocSlider ?? false;
    state.isOpenTocSlider = toc === true;
    delete state.posts;
    delete state.currentPostIndex;
    delete state.isOpenPostSlider;
  }
  if (version < 4) {
    state.post = normalizePost(state.post);
    state.codeBlockTheme = normalizeCodeBlockTheme(state.codeBlockTheme);
  }
  return state as Persisted;
}

function pickPersisted(s: Partial<EditorData>, skipPost = false): Persisted {
  const out: Record<string, unknown> = {};
  for (const k of PERSISTED_KEYS) {
    if (skipPost && k === "post") continue;
    if (k in s) out[k] = s[k];
  }
  return out as Persisted;
}

// Several windows share one storage key, each with its own copy of the store:
// a write takes only the fields this window changed since it last read or
// wrote, so it never overwrites what another window saved meanwhile.
export function mergingStorage(storage: Storage): PersistStorage<Persisted> {
  let baseline: Record<string, string> = {};
  const snapshot = (state: Persisted) =>
    Object.fromEntries(Object.entries(state).map(([k, v]) => [k, JSON.stringify(v)]));
  const read = (name: string): StorageValue<Persisted> | null => {
    const raw = storage.getItem(name);
    if (raw === null) return null;
    try {
      return JSON.parse(raw) as StorageValue<Persisted>;
    } catch {
      return null;
    }
  };
  return {
    getItem(name) {
      const value = read(name);
      baseline = value && isRecord(value.state) ? snapshot(value.state) : {};
      return value;
    },
    setItem(name, value) {
      const next = snapshot(value.state);
      const changed: Record<string, unknown> = {};
      for (const [k, text] of Object.entries(next)) {
        if (baseline[k] !== text) changed[k] = (value.state as Record<string, unknown>)[k];
      }
      baseline = next;
      const current = read(name);
      // A stored state of another version was migrated as a whole: write it whole.
      const state =
        current && current.version === value.version && isRecord(current.state)
          ? { ...current.state, ...changed }
          : value.state;
      storage.setItem(name, JSON.stringify({ state, version: value.version }));
    },
    removeItem(name) {
      storage.removeItem(name);
    },
  };
}

export interface EditorStoreOptions {
  storage?: Storage;
  persistPost?: boolean;
}

export function createEditorStore(opts: EditorStoreOptions = {}): UseBoundStore<StoreApi<EditorState>> {
  const persistPost = opts.persistPost ?? true;
  const storage = opts.storage ?? window.localStorage;
  let sourceFlush: (() => void) | null = null;
  return create<EditorState>()(
    persist(
      (set, get) => ({
        ...editorDefaults(),
        setTheme: (theme) => set({ theme }),
        setFontFamily: (fontFamily) => set({ fontFamily }),
        setFontSize: (fontSize) => set({ fontSize }),
        setPrimaryColor: (primaryColor) => set({ primaryColor }),
        setCodeBlockTheme: (v) => set({ codeBlockTheme: normalizeCodeBlockTheme(v) }),
        setLegend: (legend) => set({ legend }),
        setCustomCss: (customCss) => set({ customCss }),
        toggleMacCodeBlock: () => set((s) => ({ isMacCodeBlock: !s.isMacCodeBlock })),
        toggleUseIndent: () => set((s) => ({ isUseIndent: !s.isUseIndent })),
        toggleCiteStatus: () => set((s) => ({ isCiteStatus: !s.isCiteStatus })),
        toggleCountStatus: () => set((s) => ({ isCountStatus: !s.isCountStatus })),
        updatePost: (content) => {
          const { post } = get();
          if (post.content !== content) set({ post: { ...post, content, updatedAt: Date.now() } });
        },
        updatePostTitle: (title) => {
          const { post } = get();
          if (post.title !== title) set({ post: { ...post, title, updatedAt: Date.now() } });
        },
        replacePost: (post) => set({ post: { ...post, updatedAt: post.updatedAt || Date.now() } }),
        setNewArticleDraft: (newArticleDraft) => set({ newArticleDraft }),
        setOutput: (output, outputSource) => set({ output, outputSource }),
        setSourceFlush: (flush) => {
          sourceFlush = flush;
        },
        flushSource: () => sourceFlush?.(),
        setReadingTime: (readingTime) => set({ readingTime }),
        setSplitRatio: (ratio) => {
          const next = clampSplit(ratio);
          if (next !== get().splitRatio) set({ splitRatio: next });
        },
        toggleTocSlider: () => set((s) => ({ isOpenTocSlider: !s.isOpenTocSlider })),
        toggleRightSlider: () => set((s) => ({ isOpenRightSlider: !s.isOpenRightSlider })),
        toggleInsertDialog: (open) => set((s) => ({ isOpenInsertDialog: open ?? !s.isOpenInsertDialog })),
        resetStyle: () => set(styleDefaults()),
        syncCustomCssFromRemote: async () => {
          try {
            const remote = await invoke("get_editor_style_config");
            const text = typeof remote?.custom_css === "string" ? remote.custom_css : "";
            if (text.trim() !== "") set({ customCss: text });
            else if (get().customCss.trim() !== "") await invoke("save_editor_style_config", { customCss: get().customCss });
          } catch {
            // The local copy stays; the next mount tries again.
          }
        },
        saveCustomCssToRemote: async (css) => {
          try {
            await invoke("save_editor_style_config", { customCss: css ?? get().customCss });
          } catch {
            // The style lives on locally; a later edit saves it again.
          }
        },
      }),
      {
        name: EDITOR_STORE_KEY,
        version: EDITOR_STORE_VERSION,
        storage: mergingStorage(storage),
        partialize: (s) => pickPersisted(s, !persistPost),
        migrate: (stored, version) => migrateEditorState(stored, version) as EditorState,
        merge: (stored, current) => {
          const s = isRecord(stored) ? (stored as Persisted) : {};
          const merged = { ...current, ...pickPersisted(s, !persistPost) };
          merged.post = persistPost && "post" in s ? normalizePost(s.post) : current.post;
          merged.codeBlockTheme = normalizeCodeBlockTheme(merged.codeBlockTheme);
          merged.splitRatio = typeof merged.splitRatio === "number" ? clampSplit(merged.splitRatio) : 0.7;
          return merged;
        },
      },
    ),
  );
}

// Article-editor windows edit a saved article held by the daemon; their post
// must not replace the free editor's post in storage.
const isArticleEditorWindow = () =>
  typeof window !== "undefined" && selectView(window.location.pathname) === "ArticleEditorWindow";

export const useEditorStore = createEditorStore({ persistPost: !isArticleEditorWindow() });
