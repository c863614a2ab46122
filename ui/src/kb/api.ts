import { z } from "zod";
import { invoke } from "../bridge";
import type { CommandArgs, CommandName } from "../bridge";
import type {
  CreateFeedBody,
  FetchFeedBody,
  GenerationsQuery,
  ImportArticleBody,
  LlmConfigBody,
  LlmModelsBody,
} from "./commands";
import * as s from "./schemas";

// One wrapper per kb_ command: it passes exactly the command's keys and checks the result against
// the record's schema. A result that breaks it rejects like a command error, with the reason.

type ArgsOf<C extends CommandName> = CommandArgs<C>;

async function call<T extends z.ZodType, C extends CommandName>(
  cmd: C,
  schema: T,
  ...args: Record<string, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>]
): Promise<z.output<T>> {
  const value = await (invoke as (c: C, a?: ArgsOf<C>) => Promise<unknown>)(cmd, args[0]);
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw `${cmd} 返回数据格式错误: ${z.prettifyError(parsed.error)}`;
  return parsed.data;
}

const ignored = z.unknown();
const nullToEmpty = <T extends z.ZodType>(item: T) =>
  z
    .array(item)
    .nullable()
    .transform((v) => v ?? []);

export interface KbInput {
  name: string;
  description?: string;
}

export interface ImportUrlInput {
  url: string;
  title?: string;
  content_type?: string;
  chunk_size?: number;
  chunk_overlap?: number;
}

export const kbApi = {
  // Connection and key.
  getConnection: () => call("kb_get_connection", s.connectionSchema),
  injectMasterKey: () => call("kb_inject_master_key", z.boolean()),
  health: () => call("kb_health", z.boolean()),

  // Knowledge bases and search.
  listKnowledgeBases: () => call("kb_list_knowledge_bases", s.knowledgeBaseListSchema),
  getKnowledgeBase: (id: string) => call("kb_get_knowledge_base", s.knowledgeBaseSchema, { id }),
  createKnowledgeBase: (input: KbInput) =>
    call("kb_create_knowledge_base", s.knowledgeBaseSchema, {
      body: { name: input.name, description: input.description ?? "" },
    }),
  updateKnowledgeBase: (id: string, input: KbInput) =>
    call("kb_update_knowledge_base", s.knowledgeBaseSchema, {
      id,
      body: { name: input.name, description: input.description ?? "" },
    }),
  async deleteKnowledgeBase(id: string): Promise<void> {
    await call("kb_delete_knowledge_base", ignored, { id });
  },
  search: (kbId: string, payload: { query: string; top_k: number; threshold: number }) =>
    call("kb_search", nullToEmpty(s.searchHitSchema), { kbId, payload }),

  // Articles.
  importArticle: (kbId: string, body: ImportArticleBody) => {
    const sent: ImportArticleBody = { title: body.title, content: body.content, content_type: body.content_type };
    if (body.chunk_size != null) sent.chunk_size = body.chunk_size;
    if (body.chunk_overlap != null) sent.chunk_overlap = body.chunk_overlap;
    return call("kb_import_article", s.articleSchema, { kbId, body: sent });
  },
  importArticleUrl: (kbId: string, input: ImportUrlInput) =>
    call("kb_import_article_url", s.articleSchema, {
      kbId,
      body: {
        url: input.url,
        title: input.title ?? "",
        content_type: input.content_type ?? "",
        chunk_size: input.chunk_size ?? 0,
        chunk_overlap: input.chunk_overlap ?? 0,
      },
    }),
  listArticles: (kbId: string, paging: { page?: number; page_size?: number } = {}) =>
    call("kb_list_articles", s.articlePageSchema, { kbId, page: paging.page, pageSize: paging.page_size }),
  getArticleStatus: (kbId: string, articleId: string) =>
    call("kb_get_article_status", s.articleStatusSchema, { kbId, articleId }),
  async deleteArticle(kbId: string, articleId: string): Promise<void> {
    await call("kb_delete_article", ignored, { kbId, articleId });
  },

  // Feeds.
  createFeed: (kbId: string, body: CreateFeedBody) =>
    call("kb_create_feed", z.union([s.fetchFeedResultSchema, s.feedSchema]), { kbId, body }),
  listFeeds: (kbId: string, current: number, size: number) =>
    call("kb_list_feeds", s.feedPageSchema, { kbId, current, size }),
  getFeed: (kbId: string, feedId: string) => call("kb_get_feed", s.feedSchema, { kbId, feedId }),
  setFeedEnabled: (kbId: string, feedId: string, enabled: boolean) =>
    call("kb_set_feed_enabled", s.feedSchema, { kbId, feedId, enabled }),
  fetchFeed: (kbId: string, feedId: string, body: FetchFeedBody) =>
    call("kb_fetch_feed", s.fetchFeedResultSchema, { kbId, feedId, body }),
  async deleteFeed(kbId: string, feedId: string): Promise<void> {
    await call("kb_delete_feed", ignored, { kbId, feedId });
  },

  // Model providers.
  createLlmConfig: (body: LlmConfigBody) => call("kb_create_llm_config", s.llmConfigSchema, { body }),
  listLlmConfigs: () => call("kb_list_llm_configs", nullToEmpty(s.llmConfigSchema)),
  latestLlmConfig: () => call("kb_latest_llm_config", s.llmConfigSchema.nullable()),
  activateLlmConfig: (id: string) => call("kb_activate_llm_config", s.llmConfigSchema, { id }),
  async deleteLlmConfig(id: string): Promise<void> {
    await call("kb_delete_llm_config", ignored, { id });
  },
  discoverLlmModels: (payload: LlmModelsBody) => call("kb_discover_llm_models", s.discoverySchema, { payload }),
  testLlm: (payload: LlmConfigBody) => call("kb_test_llm", s.testResultSchema, { payload }),

  // One-shot generation and images.
  async generateTitle(payload: { content: string }): Promise<string> {
    return (await call("kb_generate_title", s.generatedTextSchema, { payload })).content;
  },
  async generateSummary(payload: { content: string }): Promise<string> {
    return (await call("kb_generate_summary", s.generatedTextSchema, { payload })).content;
  },
  generateAssist: (payload: Record<string, unknown>) => call("kb_generate_assist", s.assistResultSchema, { payload }),
  async generateImagePrompts(payload: {
    title: string;
    content: string;
    purpose?: string;
    style?: string;
  }): Promise<s.ImagePrompt[]> {
    return (await call("kb_generate_image_prompts", s.imagePromptsSchema, { payload })).prompts;
  },
  generateImage: (payload: { prompt: string; negative: string; size: string; n: number }) =>
    call("kb_generate_image", s.imagesSchema, { payload }),

  // Index, prompts and history.
  getIndexStats: () => call("kb_get_index_stats", s.indexStatsSchema),
  getDatabaseHealth: () => call("kb_get_database_health", s.databaseHealthSchema),
  rebuildIndexes: (newDim: number) => call("kb_rebuild_indexes", ignored, { newDim }),
  listPrompts: () => call("kb_list_prompts", nullToEmpty(s.templateSchema)),
  createPrompt: (payload: { name: string; platform?: string; template: string }) =>
    call("kb_create_prompt", s.templateSchema, { payload }),
  async deletePrompt(id: string): Promise<void> {
    await call("kb_delete_prompt", ignored, { id });
  },
  generationStats: (query: Omit<GenerationsQuery, "current" | "size">) =>
    call("kb_generation_stats", s.statsSummarySchema, { query }),
  listGenerations: (query: GenerationsQuery) => call("kb_list_generations", s.generationPageSchema, { query }),
};
