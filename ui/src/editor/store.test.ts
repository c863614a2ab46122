import { mockBridge } from "../bridge";
import {
  createEditorStore,
  defaultPost,
  EDITOR_STORE_KEY,
  EDITOR_STORE_VERSION,
  migrateEditorState,
  DRAFT_NOT_KEPT,
  type DraftVault,
} from "./store";
import { CUSTOM_CSS_TEMPLATE } from "./theme";

function stored(storage: Storage) {
  return JSON.parse(storage.getItem(EDITOR_STORE_KEY) ?? "null");
}

// Like a browser's local storage: a write past the quota throws and leaves the item as it was.
function memoryStorage(quota = Infinity): Storage {
  const m = new Map<string, string>();
  const used = () => [...m].reduce((n, [k, v]) => n + k.length + v.length, 0);
  return {
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
    getItem: (k) => m.get(k) ?? null,
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => {
      if (used() - (m.get(k)?.length ?? 0) + v.length > quota) {
        throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      }
      m.set(k, v);
    },
  };
}

function memoryVault(fail = false): DraftVault & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return {
    items,
    get: async (k) => items.get(k),
    put: async (k, v) => {
      if (fail) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      items.set(k, v);
    },
    remove: async (k) => void items.delete(k),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("migration", () => {
  const post = { title: "t", content: "c", updatedAt: 5 };
  it.each([
    ["not an object", "nope", 1, (s: any) => expect(s.post).toEqual(defaultPost())],
    [
      "v2 list with index",
      { posts: [{ title: "a", content: "1" }, post], currentPostIndex: 1, isOpenPostSlider: true },
      2,
      (s: any) => {
        expect(s.post).toEqual(post);
        expect(s.isOpenTocSlider).toBe(true);
        expect(s).not.toHaveProperty("posts");
        expect(s).not.toHaveProperty("currentPostIndex");
        expect(s).not.toHaveProperty("isOpenPostSlider");
      },
    ],
    ["v2 index out of range takes the first", { posts: [post], currentPostIndex: 9 }, 2, (s: any) => expect(s.post).toEqual(post)],
    [
      "v2 without a list keeps its post and toc flag",
      { post, isOpenTocSlider: true },
      2,
      (s: any) => {
        expect(s.post).toEqual(post);
        expect(s.isOpenTocSlider).toBe(true);
      },
    ],
    [
      "v3 post without updatedAt gets now, theme path normalised",
      { post: { title: "t", content: "c" }, codeBlockTheme: "x/y/monokai.min.css" },
      3,
      (s: any) => {
        expect(s.post.updatedAt).toBeGreaterThan(0);
        expect(s.codeBlockTheme).toBe("monokai.min.css");
      },
    ],
    ["v3 malformed post becomes the default", { post: { title: 1, content: "c" } }, 3, (s: any) => expect(s.post).toEqual(defaultPost())],
  ])("%s", (_name, input, version, check) => {
    check(migrateEditorState(input, version));
  });
});

describe("editor store", () => {
  it("keeps transient fields out of storage and restores the rest", () => {
    const storage = memoryStorage();
    const a = createEditorStore({ storage });
    a.getState().setPrimaryColor("#009874");
    a.getState().setOutput("<p>x</p>", "x");
    a.getState().toggleInsertDialog(true);
    a.getState().setNewArticleDraft({ title: "d", content: "draft", updatedAt: 1 });
    const saved = stored(storage);
    expect(saved.version).toBe(EDITOR_STORE_VERSION);
    expect(saved.state).not.toHaveProperty("output");
    expect(saved.state).not.toHaveProperty("outputSource");
    expect(saved.state).not.toHaveProperty("isOpenInsertDialog");
    const b = createEditorStore({ storage });
    expect(b.getState().primaryColor).toBe("#009874");
    expect(b.getState().newArticleDraft?.content).toBe("draft");
    expect(b.getState().output).toBe("");
  });

  it("migrates an old stored state on load and stores it whole", () => {
    const storage = memoryStorage();
    const post = { title: "old", content: "text", updatedAt: 3 };
    storage.setItem(EDITOR_STORE_KEY, JSON.stringify({ state: { posts: [post], theme: "grace" }, version: 2 }));
    const s = createEditorStore({ storage });
    expect(s.getState().post).toEqual(post);
    expect(s.getState().theme).toBe("grace");
    s.getState().setFontSize("12px");
    expect(stored(storage)).toMatchObject({ version: 4, state: { theme: "grace", fontSize: "12px", post } });
    expect(stored(storage).state).not.toHaveProperty("posts");
  });

  it("writes back only its own changes, leaving another window's fields alone", () => {
    const storage = memoryStorage();
    const main = createEditorStore({ storage });
    main.getState().setFontSize("15px");
    const other = createEditorStore({ storage });
    other.getState().setPrimaryColor("#FA5151");
    main.getState().setTheme("grace");
    const s = stored(storage).state;
    expect(s).toMatchObject({ fontSize: "15px", primaryColor: "#FA5151", theme: "grace" });
  });

  it("does not persist the post in article-editor windows", () => {
    const storage = memoryStorage();
    const free = createEditorStore({ storage });
    free.getState().updatePost("free text");
    const article = createEditorStore({ storage, persistPost: false });
    expect(article.getState().post).toEqual(defaultPost());
    article.getState().updatePost("saved article");
    expect(stored(storage).state.post.content).toBe("free text");
  });

  it("post updates stamp the time only on change; replace keeps a stamp", () => {
    const s = createEditorStore({ storage: memoryStorage() });
    const before = s.getState().post;
    s.getState().updatePost(before.content);
    expect(s.getState().post).toBe(before);
    s.getState().updatePostTitle("新标题");
    expect(s.getState().post.updatedAt).toBeGreaterThan(0);
    s.getState().replacePost({ title: "x", content: "y", updatedAt: 42 });
    expect(s.getState().post.updatedAt).toBe(42);
    s.getState().replacePost({ title: "x", content: "y", updatedAt: 0 });
    expect(s.getState().post.updatedAt).toBeGreaterThan(42);
  });

  it.each([
    [0.05, 0.15],
    [0.9, 0.85],
    [0.5, 0.5],
  ])("clamps split ratio %s to %s", (input, want) => {
    const s = createEditorStore({ storage: memoryStorage() });
    s.getState().setSplitRatio(input);
    expect(s.getState().splitRatio).toBe(want);
  });

  it("resets style fields only", () => {
    const s = createEditorStore({ storage: memoryStorage() });
    s.getState().setTheme("grace");
    s.getState().setCustomCss("p { color: red }");
    s.getState().updatePost("keep");
    s.getState().resetStyle();
    expect(s.getState().theme).toBe("default");
    expect(s.getState().customCss).toBe(CUSTOM_CSS_TEMPLATE);
    expect(s.getState().post.content).toBe("keep");
  });
});

describe("drafts larger than local storage holds", () => {
  const QUOTA = 200_000;
  const big = "长文".repeat(150_000);

  it("keeps a post past the quota apart and restores it in the next window", async () => {
    const storage = memoryStorage(QUOTA);
    const vault = memoryVault();
    const told: string[] = [];
    const a = createEditorStore({ storage, vault, onDraftNotKept: (m) => told.push(m) });
    a.getState().setPrimaryColor("#009874");
    expect(() => a.getState().replacePost({ title: "大文件", content: big, updatedAt: 7 })).not.toThrow();
    a.getState().setOutput("<p>长文</p>", big);
    expect(a.getState().outputSource).toBe(big);
    await settle();
    expect(told).toEqual([]);
    expect(JSON.stringify(stored(storage)).length).toBeLessThan(QUOTA / 10);

    const b = createEditorStore({ storage, vault });
    await b.getState().draftsLoaded();
    expect(b.getState().post).toEqual({ title: "大文件", content: big, updatedAt: 7 });
    expect(b.getState().primaryColor).toBe("#009874");
    // A later edit in the new window is kept, and a small post comes back into local storage.
    b.getState().updatePost("短文");
    await settle();
    const c = createEditorStore({ storage, vault });
    await c.getState().draftsLoaded();
    expect(c.getState().post.content).toBe("短文");
    expect(vault.items.size).toBe(0);
  });

  it("keeps a new article's draft apart too, and a window that changed nothing leaves it be", async () => {
    const storage = memoryStorage(QUOTA);
    const vault = memoryVault();
    const a = createEditorStore({ storage, vault, persistPost: false });
    a.getState().setNewArticleDraft({ title: "d", content: big, updatedAt: 1 });
    await settle();
    const b = createEditorStore({ storage, vault, persistPost: false });
    // Writes of other fields before the draft is back must not replace it by the default.
    b.getState().setTheme("grace");
    await b.getState().draftsLoaded();
    b.getState().setFontSize("16px");
    await settle();
    const c = createEditorStore({ storage, vault, persistPost: false });
    await c.getState().draftsLoaded();
    expect(c.getState().newArticleDraft?.content).toBe(big);
    expect(c.getState().theme).toBe("grace");
  });

  it.each([
    ["no place apart", undefined],
    ["the place apart refusing it", memoryVault(true)],
  ])("says in Chinese that the draft was not kept, with %s, and the store still takes the text", async (_n, vault) => {
    const storage = memoryStorage(QUOTA);
    const told: string[] = [];
    const s = createEditorStore({ storage, vault, onDraftNotKept: (m) => told.push(m) });
    expect(() => s.getState().replacePost({ title: "大文件", content: big, updatedAt: 7 })).not.toThrow();
    s.getState().setOutput("<p>长文</p>", big);
    await settle();
    expect(s.getState().post.content).toBe(big);
    expect(s.getState().outputSource).toBe(big);
    expect(told).toEqual([DRAFT_NOT_KEPT]);
    expect(DRAFT_NOT_KEPT).toMatch(/^[^A-Za-z]*$/);
    // Told once, not on every later write; the settings still reach storage.
    s.getState().setTheme("grace");
    await settle();
    expect(told).toHaveLength(1);
    expect(stored(storage).state.theme).toBe("grace");
  });
});

describe("custom CSS sync", () => {
  it("uploads the local text when the daemon has none, takes the daemon's otherwise", async () => {
    let remote = "";
    mockBridge.handle("get_editor_style_config", () => ({ id: null, user_id: null, custom_css: remote }));
    mockBridge.handle("save_editor_style_config", (a) => {
      remote = a.customCss as string;
      return { id: 1, user_id: 1, custom_css: remote };
    });
    const s = createEditorStore({ storage: memoryStorage() });
    await s.getState().syncCustomCssFromRemote();
    expect(remote).toBe(CUSTOM_CSS_TEMPLATE);

    remote = "h1 { color: red }";
    s.getState().resetStyle();
    await s.getState().syncCustomCssFromRemote();
    expect(s.getState().customCss).toBe("h1 { color: red }");
  });

  it("swallows failures and keeps the local text", async () => {
    mockBridge.handle("get_editor_style_config", () => {
      throw "daemon down";
    });
    mockBridge.handle("save_editor_style_config", () => {
      throw "daemon down";
    });
    const s = createEditorStore({ storage: memoryStorage() });
    s.getState().setCustomCss("p { margin: 0 }");
    await s.getState().syncCustomCssFromRemote();
    await s.getState().saveCustomCssToRemote();
    expect(s.getState().customCss).toBe("p { margin: 0 }");
  });
});
