import type { MockBridge } from "./mock";

type Rec = Record<string, unknown>;

// While this key is set, model discovery waits (up to a minute), as a slow provider's does.
export const DISCOVERY_HOLD_KEY = "quorvane.demo.discovery_hold";

async function discoveryHeld(): Promise<void> {
  for (let i = 0; i < 1200 && globalThis.localStorage?.getItem(DISCOVERY_HOLD_KEY); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The knowledge-base side of the demo world: the service as the pages see it, in memory. Articles
// turn "done" on their second status poll, so the pages' polling can be watched.
export function installKbDemo(bridge: MockBridge): void {
  const now = () => new Date().toISOString();
  let seq = 1;
  const id = (p: string) => `${p}_${seq++}`;
  let configs: Rec[] = [];
  const bases: Rec[] = [
    { id: "kb_demo", name: "个人随笔", description: "过去写过的文章", created_at: "2026-01-01T08:00:00Z", updated_at: "2026-01-05T08:00:00Z" },
  ];
  const articles: Rec[] = [
    {
      id: "art_demo",
      knowledge_base_id: "kb_demo",
      title: "写作的节奏",
      content: "好的文章有节奏：长句铺陈，短句收束。写作时先列提纲，再填血肉。",
      content_type: "markdown",
      word_count: 32,
      status: "done",
      created_at: "2026-01-05T08:00:00Z",
      updated_at: "2026-01-05T08:00:00Z",
    },
  ];
  const polls = new Map<string, number>();
  let feeds: Rec[] = [];
  const mask = (k: unknown) => (typeof k === "string" && k.length > 8 ? `${k.slice(0, 3)}****${k.slice(-4)}` : "");
  const dim = () => Number(configs.find((c) => c.active)?.embed_dim ?? 0) || 1536;
  let vecDim = 1536;
  const find = (list: Rec[], key: unknown) => {
    const hit = list.find((r) => r.id === key);
    if (!hit) throw "not found";
    return hit;
  };

  bridge.handleAll({
    kb_get_connection: () => ({ ready: true, port: 18080, master_key_set: true }),
    kb_inject_master_key: () => true,
    kb_health: () => true,
    kb_get_database_health: () => ({ database: "ok", path: "" }),
    kb_latest_llm_config: () => configs.find((c) => c.active) ?? null,
    kb_list_llm_configs: () => configs,
    kb_create_llm_config: (a) => {
      const body = a.body as Rec;
      const c: Rec = { embed_dim: 1536, max_context: 8192, ...body, id: id("llm"), active: true, created_at: now() };
      c.api_key_masked = mask(body.api_key);
      c.embed_api_key_masked = mask(body.embed_api_key);
      c.api_key = c.embed_api_key = c.image_api_key = "";
      configs = [c, ...configs.map((x) => ({ ...x, active: false }))];
      return c;
    },
    kb_activate_llm_config: (a) => {
      configs = configs.map((c) => ({ ...c, active: c.id === a.id }));
      return find(configs, a.id);
    },
    kb_delete_llm_config: (a) => {
      configs = configs.filter((c) => c.id !== a.id);
      return null;
    },
    kb_discover_llm_models: async () => {
      await discoveryHeld();
      return { chat_models: ["demo-chat"], embedding_models: ["text-embedding-3-large"], image_models: [], raw_models: ["demo-chat"] };
    },
    kb_test_llm: (a) => {
      const p = a.payload as Rec;
      if (String(p.api_key ?? "").includes("bad")) return { ok: false, code: 4011, kind: "auth" };
      return { ok: true, chat_ok: true, embed_ok: true, chat_latency_ms: 120, embed_latency_ms: 80, embed_dim: dim() };
    },
    kb_list_knowledge_bases: () => ({ total: bases.length, list: bases }),
    kb_get_knowledge_base: (a) => find(bases, a.id),
    kb_create_knowledge_base: (a) => {
      const kb = { ...(a.body as Rec), id: id("kb"), created_at: now(), updated_at: now() };
      bases.unshift(kb);
      return kb;
    },
    kb_update_knowledge_base: (a) => Object.assign(find(bases, a.id), a.body as Rec, { updated_at: now() }),
    kb_delete_knowledge_base: (a) => {
      bases.splice(bases.indexOf(find(bases, a.id)), 1);
      return null;
    },
    kb_list_articles: (a) => {
      const mine = articles.filter((x) => x.knowledge_base_id === a.kbId);
      const size = Number(a.pageSize ?? 20);
      const page = Number(a.page ?? 1);
      return { total: mine.length, list: mine.slice((page - 1) * size, page * size) };
    },
    kb_import_article: (a) => {
      const body = a.body as Rec;
      const art = { ...body, id: id("art"), knowledge_base_id: a.kbId, word_count: String(body.content).length, status: "processing", created_at: now(), updated_at: now() };
      articles.unshift(art);
      return art;
    },
    kb_import_article_url: (a) => {
      const body = a.body as Rec;
      const art = { id: id("art"), knowledge_base_id: a.kbId, title: body.title || String(body.url), content: `来自 ${String(body.url)} 的正文`, source_url: body.url, word_count: 10, status: "processing", created_at: now(), updated_at: now() };
      articles.unshift(art);
      return art;
    },
    kb_get_article_status: (a) => {
      const art = find(articles, a.articleId);
      const n = (polls.get(art.id as string) ?? 0) + 1;
      polls.set(art.id as string, n);
      if (n >= 2) art.status = "done";
      return { id: art.id, status: art.status };
    },
    kb_delete_article: (a) => {
      articles.splice(articles.indexOf(find(articles, a.articleId)), 1);
      return null;
    },
    kb_search: (a) => {
      const q = String((a.payload as Rec).query).toLowerCase();
      const terms = q.split(/\s+/).filter(Boolean);
      return articles
        .filter((x) => x.knowledge_base_id === a.kbId && terms.some((t) => String(x.content).toLowerCase().includes(t)))
        .map((x, i) => ({ chunk_id: `${String(x.id)}_0`, article_id: x.id, title: x.title, content: x.content, chunk_index: 0, distance: 0.2 + i / 10, created_at: x.created_at }));
    },
    kb_list_feeds: (a) => {
      const mine = feeds.filter((f) => f.knowledge_base_id === a.kbId);
      return { total: mine.length, list: mine.slice(0, Number(a.size ?? 50)) };
    },
    kb_create_feed: (a) => {
      const body = a.body as Rec;
      const feed = { id: id("feed"), knowledge_base_id: a.kbId, url: body.url, title: body.title, interval_minutes: body.interval_minutes, enabled: true, created_at: now() };
      feeds = [feed, ...feeds];
      return body.fetch_now ? { feed: { ...feed, last_status: "ok", last_fetched_at: now() }, imported: [], skipped: 0 } : feed;
    },
    kb_fetch_feed: (a) => ({ feed: { ...find(feeds, a.feedId), last_status: "ok", last_fetched_at: now() }, imported: [], skipped: 1 }),
    kb_set_feed_enabled: (a) => Object.assign(find(feeds, a.feedId), { enabled: a.enabled }),
    kb_delete_feed: (a) => {
      feeds = feeds.filter((f) => f.id !== a.feedId);
      return null;
    },
    kb_get_index_stats: () => {
      const chunks = articles.filter((x) => x.status === "done").length;
      return {
        total_knowledge_bases: bases.length,
        total_articles: articles.length,
        done_articles: chunks,
        total_chunks: chunks,
        rebuild_articles: chunks,
        current_vec_dim: vecDim,
        current_config_dim: dim(),
        needs_rebuild: vecDim !== dim(),
        rebuilding: false,
        rebuild_current: 0,
        rebuild_total: 0,
        rebuild_message: "",
        index_incomplete: false,
        expected_chunks: chunks,
        actual_chunks: chunks,
        completeness_percent: 100,
      };
    },
    kb_rebuild_indexes_stream: () => {
      const total = articles.length;
      setTimeout(() => bridge.emit("kb:rebuild:progress", { type: "progress", current: 0, total, message: "正在重建索引" }), 200);
      setTimeout(() => {
        vecDim = dim();
        bridge.emit("kb:rebuild:progress", { type: "complete", current: total, total, message: `已重建 ${total} 篇文章的索引` });
      }, 800);
      return null;
    },
    kb_generation_stats: () => ({
      total: 3,
      failed_total: 1,
      cost_usd: 0.0123,
      total_tokens: 2400,
      by_type: [
        { type: "title", count: 2, prompt_tokens: 800, completion_tokens: 200, total_tokens: 1000, cost_usd: 0.005, avg_latency_ms: 640, failed_count: 0 },
        { type: "summary", count: 1, prompt_tokens: 1200, completion_tokens: 200, total_tokens: 1400, cost_usd: 0.0073, avg_latency_ms: 1500, failed_count: 1 },
      ],
    }),
    kb_list_generations: (a) => {
      const q = a.query as Rec;
      const list = [
        { id: "g1", type: "title", provider: "mock", model: "mock-chat", prompt_tokens: 400, completion_tokens: 100, total_tokens: 500, cost_usd: 0.0025, latency_ms: 600, status: "ok", topic: "写作的节奏", created_at: now() },
        { id: "g2", type: "summary", provider: "mock", model: "mock-chat", prompt_tokens: 1200, completion_tokens: 200, total_tokens: 1400, cost_usd: 0.0073, latency_ms: 1500, status: "failed", error_code: 4012, error_message: "insufficient quota", created_at: now() },
      ].filter((r) => (!q.type || r.type === q.type) && (!q.status || r.status === q.status));
      return { total: list.length, list, page: { total: list.length, size: q.size ?? 10, current: q.current ?? 1 } };
    },
  });
}
