// The editor's style settings and the article being edited, kept per web view
// in local storage; an article too large for it is kept in the page's database.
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
import type { PreviewBlocks } from "./largeRender";
import { toast } from "../components/ui";
import { browserVault, type DraftVault } from "./draftVault";

export type { DraftVault };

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
  // A long article's rendering, in place of `output`: joined, it is hundreds of megabytes.
  outputBlocks: PreviewBlocks | null;
  // The long text a rendering is under way for, and the part of it done (0 to 1).
  rendering: { source: string; done: number } | null;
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
  setOutputBlocks(blocks: PreviewBlocks): void;
  setRendering(rendering: { source: string; done: number } | null): void;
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
  // Resolves once a draft kept apart from local storage is back in the store.
  draftsLoaded(): Promise<void>;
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
    outputBlocks: null,
    rendering: null,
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

// Local storage holds a few megabytes per page; an article larger than this is kept apart and
// local storage holds only where.
export const KEEP_APART_CHARS = 256 * 1024;
const APART_FIELDS: readonly string[] = ["post", "newArticleDraft"];
export const DRAFT_NOT_KEPT = "草稿未能保存到本机：存储空间不足。关闭窗口前请先保存或导出文章，以免修改丢失。";

interface ApartMark {
  keptApart: string;
}
const isApartMark = (v: unknown): v is ApartMark => isRecord(v) && typeof v.keptApart === "string";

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
// A draft too large for local storage goes to `vault`, and local storage keeps a mark in its
// place; a draft that cannot be kept is reported once through `notKept`, and no write throws.
export interface MergingStorage extends PersistStorage<Persisted> {
  // Fields whose value is still being read from the vault, with the value standing in meanwhile.
  loadApart(apply: (field: string, value: unknown) => void, current: (field: string) => unknown): Promise<void>;
}

export function mergingStorage(
  storage: Storage,
  vault?: DraftVault,
  notKept: (message: string) => void = () => undefined,
): MergingStorage {
  // What this window last read or wrote per field: the value itself, to skip unchanged large
  // drafts without serialising them, and its text.
  let baseline: Record<string, { value: unknown; text: string }> = {};
  let apartMarks: Record<string, ApartMark> = {};
  const standIns = new Map<string, unknown>();
  const writes = new Map<string, number>();
  let told = false;
  const tell = () => {
    if (!told) notKept(DRAFT_NOT_KEPT);
    told = true;
  };
  const read = (name: string): StorageValue<Persisted> | null => {
    const raw = storage.getItem(name);
    if (raw === null) return null;
    try {
      return JSON.parse(raw) as StorageValue<Persisted>;
    } catch {
      return null;
    }
  };
  // False when local storage refused the write.
  const write = (name: string, state: unknown, version: number | undefined): boolean => {
    try {
      storage.setItem(name, JSON.stringify({ state, version }));
      return true;
    } catch {
      return false;
    }
  };
  const vaultKey = (name: string, field: string) => `${name}/${field}`;
  // The large draft goes to the vault first; only then does local storage point to it.
  const keepApart = (name: string, field: string, text: string, version: number | undefined) => {
    const n = (writes.get(field) ?? 0) + 1;
    writes.set(field, n);
    const key = vaultKey(name, field);
    void vault!.put(key, text).then(
      () => {
        if (writes.get(field) !== n) return;
        const current = read(name);
        const state = current && isRecord(current.state) ? current.state : {};
        if (write(name, { ...state, [field]: { keptApart: key } }, current?.version ?? version)) told = false;
        else tell();
      },
      () => {
        if (writes.get(field) === n) tell();
      },
    );
  };
  return {
    getItem(name) {
      const value = read(name);
      baseline = {};
      apartMarks = {};
      if (!value || !isRecord(value.state)) return value;
      const state: Record<string, unknown> = { ...value.state };
      for (const [k, v] of Object.entries(state)) {
        baseline[k] = { value: v, text: JSON.stringify(v) };
        if (APART_FIELDS.includes(k) && isApartMark(v)) {
          apartMarks[k] = v;
          delete state[k];
        }
      }
      return { ...value, state: state as Persisted };
    },
    async loadApart(apply, current) {
      const marks = Object.entries(apartMarks);
      for (const [field] of marks) standIns.set(field, current(field));
      await Promise.all(
        marks.map(async ([field, mark]) => {
          let value: unknown;
          try {
            const text = vault ? await vault.get(mark.keptApart) : undefined;
            value = text === undefined ? undefined : JSON.parse(text);
          } catch {
            value = undefined;
          }
          const untouched = current(field) === standIns.get(field);
          standIns.delete(field);
          if (value === undefined) {
            if (untouched) tell();
            return;
          }
          // What the user did meanwhile wins over the stored draft.
          if (untouched) {
            apply(field, value);
            baseline[field] = { value: current(field), text: JSON.stringify(current(field)) };
          }
        }),
      );
    },
    setItem(name, value) {
      const state = value.state as Record<string, unknown>;
      const changed: Record<string, unknown> = {};
      const next: typeof baseline = {};
      for (const [k, v] of Object.entries(state)) {
        const before = baseline[k];
        // A draft still on its way back from the vault is not replaced by what stands in for it.
        if (standIns.has(k) && standIns.get(k) === v) {
          if (before) next[k] = before;
          continue;
        }
        if (before && before.value === v) {
          next[k] = before;
          continue;
        }
        const text = JSON.stringify(v);
        next[k] = { value: v, text };
        if (before?.text === text) continue;
        if (APART_FIELDS.includes(k) && vault && text !== undefined && text.length > KEEP_APART_CHARS) {
          keepApart(name, k, text, value.version);
          continue;
        }
        if (APART_FIELDS.includes(k)) {
          writes.set(k, (writes.get(k) ?? 0) + 1);
          if (vault && apartMarks[k]) {
            void vault.remove(apartMarks[k].keptApart).catch(() => undefined);
            delete apartMarks[k];
          }
        }
        changed[k] = v;
      }
      baseline = next;
      if (Object.keys(changed).length === 0) return;
      const current = read(name);
      const stored: Record<string, unknown> | null = current && isRecord(current.state) ? current.state : null;
      // A stored state of another version was migrated as a whole: write it whole, but a draft
      // this write did not take stays as stored (it may be on its way to the vault).
      const whole: Record<string, unknown> =
        stored && current!.version === value.version ? { ...stored, ...changed } : { ...state, ...changed };
      const keepStored = (k: string) => {
        if (stored && k in stored) whole[k] = stored[k];
        else delete whole[k];
      };
      for (const k of APART_FIELDS) if (!(k in changed)) keepStored(k);
      if (write(name, whole, value.version)) {
        told = false;
        return;
      }
      tell();
      // The settings are small: keep them even when the draft does not fit.
      for (const k of APART_FIELDS) keepStored(k);
      write(name, whole, value.version);
    },
    removeItem(name) {
      storage.removeItem(name);
    },
  };
}

export interface EditorStoreOptions {
  storage?: Storage;
  persistPost?: boolean;
  // Where drafts too large for local storage go; none keeps them in local storage while it lasts.
  vault?: DraftVault;
  onDraftNotKept?: (message: string) => void;
}

export function createEditorStore(opts: EditorStoreOptions = {}): UseBoundStore<StoreApi<EditorState>> {
  const persistPost = opts.persistPost ?? true;
  const storage = opts.storage ?? window.localStorage;
  const persisted = mergingStorage(storage, opts.vault, opts.onDraftNotKept);
  let sourceFlush: (() => void) | null = null;
  let loaded: Promise<void> = Promise.resolve();
  const store = create<EditorState>()(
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
        setOutput: (output, outputSource) => set({ output, outputSource, outputBlocks: null, rendering: null }),
        setOutputBlocks: (outputBlocks) =>
          set({
            outputBlocks,
            output: "",
            outputSource: outputBlocks.source,
            readingTime: outputBlocks.readingTime,
            rendering: null,
          }),
        setRendering: (rendering) => set({ rendering }),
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
        draftsLoaded: () => loaded,
      }),
      {
        name: EDITOR_STORE_KEY,
        version: EDITOR_STORE_VERSION,
        storage: persisted,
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
  loaded = persisted.loadApart(
    (field, value) => {
      if (field === "post" && persistPost) store.setState({ post: normalizePost(value) });
      if (field === "newArticleDraft") store.setState({ newArticleDraft: value === null ? null : normalizePost(value) });
    },
    (field) => store.getState()[field as keyof EditorState],
  );
  return store;
}

// Article-editor windows edit a saved article held by the daemon; their post
// must not replace the free editor's post in storage.
const isArticleEditorWindow = () =>
  typeof window !== "undefined" && selectView(window.location.pathname) === "ArticleEditorWindow";

export const useEditorStore = createEditorStore({
  persistPost: !isArticleEditorWindow(),
  vault: browserVault(),
  onDraftNotKept: (message) => toast.error(message),
});
