import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { mockBridge } from "../../bridge";
import type { KbArticle } from "../../kb/schemas";
import { articleFailureText, keptArticle } from "../../kb/errors";
import { resetKbStatusStore, useKbStatusStore } from "../../kb/status";
import { chunkOverlapOf, chunkSizeOf, feedIntervalOf, fileMeta, markTerms, POLL_MS, thresholdOf, topKOf } from "./detail";
import KbDetailPage from "./KbDetailPage";
import { Marked } from "./SearchPanel";

const base = { id: "kb1", name: "随笔", description: "", created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z" };
const art = (id: string, status: KbArticle["status"] = "done", minute = 0) => ({
  id,
  knowledge_base_id: "kb1",
  title: `文${id}`,
  status,
  word_count: 1200,
  created_at: `2026-01-02T00:${String(minute).padStart(2, "0")}:00Z`,
  updated_at: "2026-01-02T00:00:00Z",
});

const renderAt = (path = "/kb/kb1") =>
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/kb/:id" element={<KbDetailPage />} />
        <Route path="/kb" element={<p>list</p>} />
      </Routes>
    </MemoryRouter>,
  );

const flush = async () => {
  for (let i = 0; i < 5; i++) await act(async () => undefined);
};

beforeEach(() => resetKbStatusStore());

describe("detail helpers", () => {
  test.each([
    ["notes.md", "notes", "markdown"],
    ["Notes.MARKDOWN", "Notes", "markdown"],
    ["a.b.HTM", "a.b", "html"],
    ["page.html", "page", "html"],
    [".bashrc", ".bashrc", "text"],
    ["README", "README", "text"],
    ["data.csv", "data", "text"],
  ])("fileMeta(%s)", (name, title, type) => expect(fileMeta(name)).toEqual({ title, type }));

  test.each([
    [topKOf, "50", 20],
    [topKOf, "0", 5],
    [topKOf, "", 5],
    [topKOf, "7", 7],
    [thresholdOf, "-1", 0],
    [thresholdOf, "", 0],
    [thresholdOf, "0.3", 0.3],
    [chunkOverlapOf, "0", 0],
    [chunkOverlapOf, "", 100],
    [chunkSizeOf, "abc", 800],
    [chunkSizeOf, "5000", 5000],
    [feedIntervalOf, "0", 60],
    [feedIntervalOf, "5", 5],
  ])("%o(%j) = %d", (f, text, want) => expect(f(text)).toBe(want));

  test("marks are case-insensitive, escaped, and only for terms of two or more characters", () => {
    expect(markTerms("a b c", "a b")).toEqual([{ text: "a b c", mark: false }]);
    expect(markTerms("Price (a+b) is C++ and price", "c++ PRICE (a+b)")).toEqual([
      { text: "Price", mark: true },
      { text: " ", mark: false },
      { text: "(a+b)", mark: true },
      { text: " is ", mark: false },
      { text: "C++", mark: true },
      { text: " and ", mark: false },
      { text: "price", mark: true },
    ]);
  });

  test("HTML in a hit is drawn as text", () => {
    const { container } = render(<Marked content={'<img src=x onerror="alert(1)"> script'} query="script img" />);
    expect(container.querySelector("img")).toBeNull();
    expect([...container.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["img", "script"]);
    expect(container.textContent).toBe('<img src=x onerror="alert(1)"> script');
  });
});

describe("KbDetailPage articles", () => {
  test.each([
    [20, false],
    [21, true],
  ])("%d articles: pager shown %s", async (total, shown) => {
    mockBridge.handleAll({ kb_get_knowledge_base: () => base, kb_list_articles: () => ({ total, list: [art("1")] }) });
    renderAt();
    await screen.findByText("文1");
    expect(!!screen.queryByRole("navigation", { name: "分页" })).toBe(shown);
    if (shown) expect(screen.getByText("1 / 2")).toBeTruthy();
  });

  test("a failed base load shows its title and asks for no articles", async () => {
    mockBridge.handle("kb_get_knowledge_base", () => {
      throw "not found";
    });
    renderAt();
    expect(await screen.findByRole("heading", { name: "知识库加载失败" })).toBeTruthy();
    expect(mockBridge.callsOf("kb_list_articles")).toHaveLength(0);
    expect(useKbStatusStore.getState().lastError?.message).toBe("加载知识库失败：not found");
  });

  test("the list is newest first; the pager moves both ways", async () => {
    const user = userEvent.setup();
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: () => ({ total: 40, list: [art("old", "done", 1), art("new", "done", 9)] }),
    });
    renderAt();
    await screen.findByText("文old");
    expect(within(screen.getByRole("list", { name: "文章列表" })).getAllByRole("listitem").map((li) => li.getAttribute("aria-label"))).toEqual(["文new", "文old"]);
    await user.click(screen.getByRole("button", { name: "下一页" }));
    await waitFor(() => expect(screen.getByText("2 / 2")).toBeTruthy());
    expect((screen.getByRole("button", { name: "下一页" }) as HTMLButtonElement).disabled).toBe(true);
    await user.click(screen.getByRole("button", { name: "上一页" }));
    await waitFor(() => expect(screen.getByText("1 / 2")).toBeTruthy());
    expect(mockBridge.callsOf("kb_list_articles").map((c) => c.page)).toEqual([1, 2, 1]);
  });

  test("deleting the only article of page 3 loads page 2", async () => {
    const user = userEvent.setup();
    vi.spyOn(window, "confirm").mockReturnValue(true);
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: (a) => ({ total: 41, list: a.page === 3 ? [art("41")] : [art(`p${String(a.page)}`)] }),
      kb_delete_article: () => null,
    });
    renderAt();
    await screen.findByText("文p1");
    await user.click(screen.getByRole("button", { name: "下一页" }));
    await user.click(await screen.findByRole("button", { name: "下一页" }));
    await screen.findByText("文41");
    await user.click(screen.getByRole("button", { name: "删除文章" }));
    await screen.findByText("文p2");
    expect(mockBridge.callsOf("kb_list_articles").map((c) => c.page)).toEqual([1, 2, 3, 2]);
  });

  test("importing from page 2 puts the article first and loads page 1", async () => {
    const user = userEvent.setup();
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: (a) => ({ total: 25, list: [art(`p${String(a.page)}`)] }),
      kb_import_article: () => art("new", "done"),
    });
    renderAt();
    await screen.findByText("文p1");
    await user.click(screen.getByRole("button", { name: "下一页" }));
    await screen.findByText("文p2");
    await user.click(screen.getAllByRole("button", { name: "导入文章" })[0]);
    const dialog = screen.getByRole("dialog");
    await user.click(within(dialog).getByRole("button", { name: "导入文章" }));
    expect(within(dialog).getByRole("alert").textContent).toBe("请填写标题");
    const file = new File(["# hi"], "my.notes.md", { type: "text/markdown" });
    await user.upload(within(dialog).getByTestId("kb-file"), file);
    await waitFor(() => expect((within(dialog).getByPlaceholderText("例如：我的第一篇文章") as HTMLInputElement).value).toBe("my.notes"));
    await user.click(within(dialog).getByRole("button", { name: "进阶选项" }));
    fireEvent.change(within(dialog).getByLabelText(/分片重叠/), { target: { value: "0" } });
    await user.click(within(dialog).getByRole("button", { name: "导入文章" }));
    await waitFor(() => expect(mockBridge.callsOf("kb_list_articles").map((c) => c.page)).toEqual([1, 2, 1]));
    expect(mockBridge.callsOf("kb_import_article")[0]).toEqual({
      kbId: "kb1",
      body: { title: "my.notes", content: "# hi", content_type: "markdown", chunk_size: 800, chunk_overlap: 0 },
    });
  });

  test("a failed URL import toasts its advice; while rebuilding the import is closed", async () => {
    const user = userEvent.setup();
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: () => ({ total: 0, list: [] }),
      kb_import_article_url: () => {
        throw "fetch failed";
      },
    });
    renderAt();
    await screen.findByText("还没有文章");
    await user.click(screen.getAllByRole("button", { name: "导入文章" })[0]);
    const dialog = screen.getByRole("dialog");
    await user.click(within(dialog).getByRole("tab", { name: "URL 导入" }));
    await user.type(within(dialog).getByPlaceholderText(/^https:/), " https://example.com/a ");
    await user.click(within(dialog).getByRole("button", { name: "导入 URL" }));
    await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe("URL 导入失败：fetch failed。如页面无法读取，可改用粘贴正文导入。"));
    expect(mockBridge.callsOf("kb_import_article_url")[0].body).toEqual({ url: "https://example.com/a", title: "", content_type: "", chunk_size: 0, chunk_overlap: 0 });
    // Nothing was stored: the dialog keeps the address for another try.
    expect((within(dialog).getByPlaceholderText(/^https:/) as HTMLInputElement).value).toBe(" https://example.com/a ");
    act(() => useKbStatusStore.getState().setRebuildingIndexes(true));
    expect((within(dialog).getByRole("button", { name: "重建索引中…" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("an import that fails outside the page", () => {
  const FULL = "insert article: database or disk is full";
  const GONE = "请求失败: 服务器未作回复就断开了连接";
  test.each([
    ["text", FULL, "磁盘空间不足，文章未导入", FULL],
    ["url", FULL, "磁盘空间不足，文章未导入", FULL],
    // The service could not be reached: nothing about the page can be advised.
    ["url", GONE, `URL 导入失败：${GONE}`, undefined],
  ])("by %s with %j toasts %j", async (mode, failure, message, detail) => {
    const user = userEvent.setup();
    const refuse = () => {
      throw failure;
    };
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: () => ({ total: 0, list: [] }),
      kb_import_article: refuse,
      kb_import_article_url: refuse,
    });
    renderAt();
    await screen.findByText("还没有文章");
    await user.click(screen.getAllByRole("button", { name: "导入文章" })[0]);
    const dialog = screen.getByRole("dialog");
    if (mode === "url") {
      await user.click(within(dialog).getByRole("tab", { name: "URL 导入" }));
      await user.type(within(dialog).getByPlaceholderText(/^https:/), "https://example.com/a");
      await user.click(within(dialog).getByRole("button", { name: "导入 URL" }));
    } else {
      await user.type(within(dialog).getByPlaceholderText("例如：我的第一篇文章"), "新");
      await user.type(within(dialog).getByPlaceholderText("也可以直接粘贴文章正文…"), "正文");
      await user.click(within(dialog).getByRole("button", { name: "导入文章" }));
    }
    await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe(message));
    expect(useKbStatusStore.getState().lastError?.detail).toBe(detail);
  });
});

const DIM = "当前知识库向量维度不一致，请重建索引（当前索引 1536 维，当前模型 1024 维）";
const BUSY = "[custom/server_busy] embedding service temporarily unavailable";
const KEPT = "文章已保留，可在「AI 服务」页用「重建所有索引」完成向量化。";

describe("failed articles", () => {
  test.each([
    [`embed: ensure vec dim: ${DIM}`, DIM],
    ["embed: embed batch: [custom/auth] invalid api key", "向量化失败：请检查 API Key 是否正确"],
    ["embed: embed batch: [timeout] request timeout", "向量化失败：请求超时，请检查网络或代理"],
    [`embed: embed batch: ${BUSY}`, "向量化失败：服务繁忙，请稍后再试"],
    ["embed: embed batch: [openai/forbidden] model not allowed", "向量化失败：当前模型无访问权限"],
    ["embed: embed batch: [custom/upstream_to] gateway timeout", "向量化失败：服务网关超时，请稍后再试"],
    ["导入未完成：处理这篇文章时服务已退出，请重新导入", "导入未完成：处理这篇文章时服务已退出，请重新导入"],
    ["insert chunk 0: disk I/O error", "导入失败：insert chunk 0: disk I/O error"],
    ["", "导入失败（未记录原因，可重新导入或重建索引）"],
  ])("the reason %j reads %j", (reason, shown) => expect(articleFailureText(reason)).toBe(shown));

  test("a failed article shows why, listed or polled; the import toast has the index's own sentence", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
      mockBridge.handleAll({
        kb_get_knowledge_base: () => base,
        kb_list_articles: () => ({
          total: 2,
          list: [{ ...art("old", "failed", 1), error_message: `embed: ensure vec dim: ${DIM}` }, art("busy", "processing", 2)],
        }),
        kb_get_article_status: () => ({ id: "busy", status: "failed", error_message: "embed: embed batch: [custom/quota] no credit" }),
        kb_import_article: () => {
          throw `embed: ensure vec dim: ${DIM}`;
        },
      });
      renderAt();
      const old = await screen.findByRole("listitem", { name: "文old" });
      expect(within(old).getByText(DIM)).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(POLL_MS));
      const busy = screen.getByRole("listitem", { name: "文busy" });
      await waitFor(() => expect(within(busy).getByText("向量化失败：账户余额不足，请充值后重试")).toBeTruthy());

      await user.click(screen.getAllByRole("button", { name: "导入文章" })[0]);
      const dialog = screen.getByRole("dialog");
      await user.type(within(dialog).getByPlaceholderText("例如：我的第一篇文章"), "新");
      await user.type(within(dialog).getByPlaceholderText("也可以直接粘贴文章正文…"), "正文");
      await user.click(within(dialog).getByRole("button", { name: "导入文章" }));
      await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe(`导入失败：${DIM}。${KEPT}`));
    } finally {
      vi.useRealTimers();
    }
  });
});

test.each([
  ["embed: embed batch: [custom/server_busy] busy", true],
  ["begin tx: database is locked", true],
  ["find article: disk I/O error", true],
  ["mark done: disk I/O error", true],
  ["update status: article not found", false],
  ["insert article: disk I/O error", false],
])("an import that failed at %j kept its article: %j", (error, kept) => expect(keptArticle(error)).toBe(kept));

describe("an import the provider refuses", () => {
  test.each([
    ["text", "导入失败：服务繁忙，请稍后再试。" + KEPT],
    ["url", "URL 导入失败：服务繁忙，请稍后再试。" + KEPT],
  ])("by %s is kept: the table's message, the list shows the failed article, the dialog closes", async (mode, toast) => {
    const user = userEvent.setup();
    let stored: Array<Record<string, unknown>> = [];
    const refuse = () => {
      stored = [{ ...art("kept", "failed"), error_message: `embed: embed batch: ${BUSY}` }];
      throw `embed: embed batch: ${BUSY}`;
    };
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: () => ({ total: stored.length, list: stored }),
      kb_import_article: refuse,
      kb_import_article_url: refuse,
    });
    renderAt();
    await screen.findByText("还没有文章");
    await user.click(screen.getAllByRole("button", { name: "导入文章" })[0]);
    const dialog = screen.getByRole("dialog");
    if (mode === "url") {
      await user.click(within(dialog).getByRole("tab", { name: "URL 导入" }));
      await user.type(within(dialog).getByPlaceholderText(/^https:/), "https://example.com/a");
      await user.click(within(dialog).getByRole("button", { name: "导入 URL" }));
    } else {
      await user.type(within(dialog).getByPlaceholderText("例如：我的第一篇文章"), "新");
      await user.type(within(dialog).getByPlaceholderText("也可以直接粘贴文章正文…"), "正文");
      await user.click(within(dialog).getByRole("button", { name: "导入文章" }));
    }
    await waitFor(() => expect(useKbStatusStore.getState().lastError).toMatchObject({ message: toast, detail: `embed: embed batch: ${BUSY}` }));
    const row = await screen.findByRole("listitem", { name: "文kept" });
    expect(within(row).getByText("向量化失败：服务繁忙，请稍后再试")).toBeTruthy();
    expect(within(row).getByText(`embed: embed batch: ${BUSY}`)).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("status polling", () => {
  test("polls processing articles every 2000 ms, one at a time, until done; never polls done ones", async () => {
    vi.useFakeTimers();
    try {
      const answers: Array<(v: unknown) => void> = [];
      mockBridge.handleAll({
        kb_get_knowledge_base: () => base,
        kb_list_articles: () => ({ total: 2, list: [art("busy", "processing", 2), art("ok", "done", 1)] }),
        kb_get_article_status: () => new Promise((r) => answers.push(r)),
      });
      const { unmount } = renderAt();
      await flush();
      const polls = () => mockBridge.callsOf("kb_get_article_status");
      expect(polls()).toEqual([{ kbId: "kb1", articleId: "busy" }]);
      // The first poll is still pending: the ticks are skipped.
      await act(async () => vi.advanceTimersByTime(POLL_MS * 3));
      expect(polls()).toHaveLength(1);
      await act(async () => answers[0]({ id: "busy", status: "processing" }));
      await act(async () => vi.advanceTimersByTime(POLL_MS));
      expect(polls()).toHaveLength(2);
      await act(async () => answers[1]({ id: "busy", status: "done" }));
      await flush();
      expect(screen.getAllByText("已就绪")).toHaveLength(2);
      expect(screen.getByLabelText("已就绪").textContent).toBe("已就绪 1");
      await act(async () => vi.advanceTimersByTime(POLL_MS * 5));
      expect(polls()).toHaveLength(2);
      unmount();
    } finally {
      vi.useRealTimers();
    }
  });

  test("a failing poll goes on; leaving the page stops it", async () => {
    vi.useFakeTimers();
    try {
      mockBridge.handleAll({
        kb_get_knowledge_base: () => base,
        kb_list_articles: () => ({ total: 1, list: [art("busy", "pending")] }),
        kb_get_article_status: () => {
          throw "busy";
        },
      });
      const { unmount } = renderAt();
      await flush();
      await act(async () => vi.advanceTimersByTime(POLL_MS));
      await act(async () => vi.advanceTimersByTime(POLL_MS));
      expect(mockBridge.callsOf("kb_get_article_status")).toHaveLength(3);
      unmount();
      await act(async () => vi.advanceTimersByTime(POLL_MS * 3));
      expect(mockBridge.callsOf("kb_get_article_status")).toHaveLength(3);
      expect(useKbStatusStore.getState().currentKb).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("feeds and search", () => {
  test("a fetch that imports reloads the articles; a failed fetch reloads the feeds", async () => {
    const user = userEvent.setup();
    const feed = { id: "f1", knowledge_base_id: "kb1", url: "https://e.com/rss", interval_minutes: 60, enabled: true, created_at: "t" };
    let fail = false;
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: () => ({ total: 0, list: [] }),
      kb_list_feeds: () => ({ total: 1, list: [feed] }),
      kb_fetch_feed: () => {
        if (fail) throw "query dim 3 != repo dim 4";
        return { feed: { ...feed, last_status: "ok" }, imported: [art("x")], skipped: 2 };
      },
    });
    renderAt();
    await screen.findByText("还没有文章");
    await user.click(screen.getByRole("tab", { name: "RSS 订阅" }));
    await user.click(await screen.findByRole("button", { name: "立即拉取" }));
    expect(await screen.findByText("已导入 1 篇，跳过 2 篇")).toBeTruthy();
    expect(mockBridge.callsOf("kb_list_articles")).toHaveLength(2);
    expect(mockBridge.callsOf("kb_fetch_feed")[0].body).toEqual({ chunk_size: 800, chunk_overlap: 100 });
    fail = true;
    await user.click(screen.getByRole("button", { name: "立即拉取" }));
    await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe("拉取失败：当前知识库向量维度不一致，请重建索引"));
    await waitFor(() => expect(mockBridge.callsOf("kb_list_feeds")).toHaveLength(2));
  });

  test("a feed whose first fetch the provider refuses is listed with its failure, and its kept article shows", async () => {
    const user = userEvent.setup();
    const made = { id: "f2", knowledge_base_id: "kb1", url: "https://e.com/new", interval_minutes: 60, enabled: true, created_at: "t" };
    let feeds: Array<Record<string, unknown>> = [];
    let stored: Array<Record<string, unknown>> = [];
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: () => ({ total: stored.length, list: stored }),
      kb_list_feeds: () => ({ total: feeds.length, list: feeds }),
      kb_create_feed: () => {
        feeds = [made];
        return made;
      },
      kb_fetch_feed: () => {
        feeds = [{ ...made, last_status: "failed", last_error: `embed: embed batch: ${BUSY}`, consecutive_failures: 1 }];
        stored = [{ ...art("kept", "failed"), error_message: `embed: embed batch: ${BUSY}` }];
        throw `embed: embed batch: ${BUSY}`;
      },
    });
    renderAt();
    await screen.findByText("还没有文章");
    await user.click(screen.getByRole("tab", { name: "RSS 订阅" }));
    await screen.findByText("还没有 RSS 订阅");
    await user.type(screen.getByPlaceholderText("https://example.com/feed.xml"), "https://e.com/new");
    await user.click(screen.getByRole("button", { name: "添加订阅" }));
    await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe("拉取失败：服务繁忙，请稍后再试。" + KEPT));
    expect(mockBridge.callsOf("kb_create_feed")[0].body).toMatchObject({ url: "https://e.com/new", fetch_now: false });
    expect(mockBridge.callsOf("kb_fetch_feed")[0]).toMatchObject({ feedId: "f2" });
    const row = await screen.findByRole("listitem", { name: "https://e.com/new" });
    await waitFor(() => expect(within(row).getByText("服务繁忙，请稍后再试")).toBeTruthy());
    expect(within(row).getByText(/连续失败 1 次/)).toBeTruthy();
    await user.click(screen.getByRole("tab", { name: "文章" }));
    const article = await screen.findByRole("listitem", { name: "文kept" });
    expect(within(article).getByText("向量化失败：服务繁忙，请稍后再试")).toBeTruthy();
  });

  test("the feed switches look disabled while a rebuild runs and while their row is busy", async () => {
    const user = userEvent.setup();
    const feed = { id: "f1", knowledge_base_id: "kb1", url: "https://e.com/rss", interval_minutes: 60, enabled: true, created_at: "t" };
    let answer: (f: typeof feed) => void = () => undefined;
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: () => ({ total: 0, list: [] }),
      kb_list_feeds: () => ({ total: 1, list: [feed] }),
      kb_set_feed_enabled: () => new Promise((resolve) => (answer = resolve)),
    });
    renderAt();
    await screen.findByText("还没有文章");
    await user.click(screen.getByRole("tab", { name: "RSS 订阅" }));
    const rowSwitch = await screen.findByRole("switch", { name: "启用 https://e.com/rss" });
    const formSwitch = screen.getByRole("switch", { name: "创建后立即拉取" });
    expect([rowSwitch, formSwitch].map((s) => s.hasAttribute("disabled"))).toEqual([false, false]);
    act(() => useKbStatusStore.getState().setRebuildingIndexes(true));
    expect([rowSwitch, formSwitch].map((s) => s.hasAttribute("disabled"))).toEqual([true, true]);
    act(() => useKbStatusStore.getState().setRebuildingIndexes(false));
    await user.click(rowSwitch);
    await waitFor(() => expect(rowSwitch.hasAttribute("disabled")).toBe(true));
    expect(formSwitch.hasAttribute("disabled")).toBe(false);
    await act(async () => answer({ ...feed, enabled: false }));
    await waitFor(() => expect(screen.getByRole("switch", { name: "启用 https://e.com/rss" }).hasAttribute("disabled")).toBe(false));
  });

  test("search sends clamped numbers and marks the hits", async () => {
    const user = userEvent.setup();
    mockBridge.handleAll({
      kb_get_knowledge_base: () => base,
      kb_list_articles: () => ({ total: 0, list: [] }),
      kb_search: () => [{ chunk_id: "c", article_id: "a", title: "", content: "写作 <b>技巧</b>", chunk_index: 2, distance: 0.12345, created_at: "t" }],
    });
    renderAt();
    await screen.findByText("还没有文章");
    await user.click(screen.getByRole("tab", { name: "语义检索" }));
    fireEvent.change(screen.getByLabelText("Top K"), { target: { value: "50" } });
    fireEvent.change(screen.getByLabelText("距离阈值"), { target: { value: "-2" } });
    await user.type(screen.getByLabelText("检索内容"), " <b>技巧</b> {Enter}");
    expect(await screen.findByText("距离 0.123")).toBeTruthy();
    expect(mockBridge.callsOf("kb_search")[0].payload).toEqual({ query: "<b>技巧</b>", top_k: 20, threshold: 0 });
    const hit = screen.getByRole("article", { name: "命中片段" });
    expect(hit.querySelector("b")).toBeNull();
    expect(within(hit).getByText("<b>技巧</b>").tagName).toBe("MARK");
  });
});
