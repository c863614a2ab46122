import { z } from "zod";

// The service's records as the pages read them. A missing key takes the default given; a record that
// breaks its schema fails the wrapper that asked for it.

const text = z.string();
const textOr = (fallback = "") => z.string().nullish().transform((v) => v ?? fallback);
const numberOr = (fallback: number) => z.number().nullish().transform((v) => v ?? fallback);
const boolOr = (fallback: boolean) => z.boolean().nullish().transform((v) => v ?? fallback);
const listOr = <T extends z.ZodType>(item: T) =>
  z
    .array(item)
    .nullish()
    .transform((v) => v ?? []);

export const connectionSchema = z.object({
  ready: z.boolean(),
  port: z.number().nullable(),
  master_key_set: z.boolean(),
});
export type KbConnectionInfo = z.infer<typeof connectionSchema>;

export const knowledgeBaseSchema = z.object({
  id: text,
  name: text,
  description: textOr(),
  created_at: text,
  updated_at: text,
});
export type KnowledgeBase = z.infer<typeof knowledgeBaseSchema>;

export const knowledgeBaseListSchema = z.object({ total: z.number(), list: listOr(knowledgeBaseSchema) });

export const searchHitSchema = z.object({
  chunk_id: text,
  article_id: text,
  title: textOr(),
  content: text,
  chunk_index: z.number(),
  distance: z.number(),
  created_at: text,
  source_url: textOr(),
  published_at: z.string().optional(),
  tags: listOr(text),
});
export type SearchHit = z.infer<typeof searchHitSchema>;

export const articleStatusValues = ["pending", "processing", "done", "failed"] as const;
const articleStatus = z.enum(articleStatusValues);

export const articleSchema = z.object({
  id: text,
  knowledge_base_id: text,
  title: textOr(),
  content: textOr(),
  content_type: textOr("markdown"),
  word_count: numberOr(0),
  content_hash: textOr(),
  status: articleStatus,
  feed_id: textOr(),
  source_url: textOr(),
  source_guid: textOr(),
  published_at: z.string().optional(),
  tags: listOr(text),
  created_at: text,
  updated_at: text,
  error_message: textOr(),
});
export type KbArticle = z.infer<typeof articleSchema>;

export const articlePageSchema = z.object({ total: z.number(), list: listOr(articleSchema) });
export const articleStatusSchema = z.object({ id: text, status: articleStatus, error_message: textOr() });

export const providerValues = ["openai", "deepseek", "qwen", "siliconflow", "custom", "mock"] as const;
const provider = z.enum(providerValues);
const providerOr = z
  .enum(providerValues)
  .nullish()
  .transform((v) => v ?? "openai");

export const llmConfigSchema = z.object({
  id: text,
  provider,
  api_key: textOr(),
  base_url: textOr(),
  model: text,
  embed_provider: providerOr,
  embed_api_key: textOr(),
  embed_base_url: textOr(),
  embed_model: textOr(),
  embed_dim: numberOr(1536),
  image_provider: providerOr,
  image_api_key: textOr(),
  image_base_url: textOr(),
  image_model: textOr(),
  max_context: numberOr(8192),
  active: boolOr(false),
  api_key_masked: textOr(),
  embed_api_key_masked: textOr(),
  image_api_key_masked: textOr(),
  created_at: text,
});
export type LlmConfig = z.infer<typeof llmConfigSchema>;

export const testResultSchema = z.object({
  ok: z.boolean(),
  embed_ok: boolOr(false),
  chat_ok: boolOr(false),
  image_ok: boolOr(false),
  embed_latency_ms: numberOr(0),
  chat_latency_ms: numberOr(0),
  image_latency_ms: numberOr(0),
  embed_dim: numberOr(0),
  embed_model_dim: numberOr(0),
  code: numberOr(0),
  chat_sample_out: textOr(),
  image_error: textOr(),
  error: textOr(),
  kind: textOr(),
});
export type LlmTestResult = z.infer<typeof testResultSchema>;

export const discoverySchema = z.object({
  chat_models: listOr(text),
  embedding_models: listOr(text),
  image_models: listOr(text),
  raw_models: listOr(text),
});
export type ModelDiscovery = z.infer<typeof discoverySchema>;

export const generatedTextSchema = z.object({ content: text });

const issueSchema = z.object({
  type: textOr(),
  severity: textOr(),
  excerpt: textOr(),
  message: textOr(),
  suggestion: textOr(),
  material_ids: listOr(text),
});
const usedMaterialSchema = z.object({
  chunk_id: textOr(),
  title: textOr(),
  content: text,
  distance: numberOr(0),
  source_url: textOr(),
  published_at: z.string().optional(),
  tags: listOr(text),
});
export const assistResultSchema = z.object({
  content: text,
  issues: listOr(issueSchema),
  used_materials: listOr(usedMaterialSchema),
});
export type AssistResult = z.infer<typeof assistResultSchema>;

export const imagePromptsSchema = z.object({
  prompts: z
    .array(z.object({ prompt: text, negative: textOr(), alt: textOr() }))
    .optional()
    .transform((v) => v ?? []),
});
export type ImagePrompt = z.infer<typeof imagePromptsSchema>["prompts"][number];

export const imagesSchema = z.object({
  images: listOr(z.object({ b64: text, mime: textOr("image/png") })),
});
export type GeneratedImage = z.infer<typeof imagesSchema>["images"][number];

export const indexStatsSchema = z.object({
  total_knowledge_bases: z.number(),
  total_articles: z.number(),
  done_articles: z.number(),
  total_chunks: z.number(),
  rebuild_articles: z.number(),
  current_vec_dim: z.number(),
  current_config_dim: z.number(),
  needs_rebuild: z.boolean(),
  rebuilding: z.boolean(),
  rebuild_current: z.number(),
  rebuild_total: z.number(),
  rebuild_message: textOr(),
  index_incomplete: z.boolean(),
  expected_chunks: z.number(),
  actual_chunks: z.number(),
  completeness_percent: z.number(),
});
export type IndexStats = z.infer<typeof indexStatsSchema>;

// The service's word on its database file.
export const databaseHealthSchema = z.object({
  database: z.enum(["ok", "checking", "damaged", "started_over"]).catch("ok"),
  path: textOr(),
  copy: textOr(),
  detail: textOr(),
});
export type DatabaseHealth = z.infer<typeof databaseHealthSchema>;

export const templateSchema = z.object({
  id: text,
  name: text,
  platform: textOr(),
  template: text,
  created_at: text,
});
export type PromptTemplate = z.infer<typeof templateSchema>;

const statsByTypeSchema = z.object({
  type: text,
  count: z.number(),
  prompt_tokens: z.number(),
  completion_tokens: z.number(),
  total_tokens: z.number(),
  cost_usd: z.number(),
  avg_latency_ms: z.number(),
  failed_count: z.number(),
});
export const statsSummarySchema = z.object({
  total: z.number(),
  failed_total: z.number(),
  cost_usd: z.number(),
  total_tokens: z.number(),
  by_type: listOr(statsByTypeSchema),
});
export type StatsSummary = z.infer<typeof statsSummarySchema>;

export const generationRecordSchema = z.object({
  id: text,
  knowledge_base_id: textOr(),
  type: text,
  platform: textOr(),
  provider: textOr(),
  model: textOr(),
  prompt_tokens: z.number(),
  completion_tokens: z.number(),
  total_tokens: z.number(),
  cost_usd: z.number(),
  cost_estimated: boolOr(false),
  latency_ms: z.number(),
  status: text,
  error_code: numberOr(0),
  error_message: textOr(),
  topic: textOr(),
  output_preview: textOr(),
  created_at: text,
});
export type GenerationRecord = z.infer<typeof generationRecordSchema>;

export const generationPageSchema = z.object({
  total: z.number(),
  list: listOr(generationRecordSchema),
  page: z.object({ total: z.number(), size: z.number(), current: z.number() }),
});

export const feedSchema = z.object({
  id: text,
  knowledge_base_id: text,
  url: text,
  title: textOr(),
  description: textOr(),
  interval_minutes: z.number(),
  last_fetched_at: z.string().optional(),
  last_status: textOr(),
  last_error: textOr(),
  consecutive_failures: numberOr(0),
  enabled: z.boolean(),
  created_at: text,
});
export type Feed = z.infer<typeof feedSchema>;

export const feedPageSchema = z.object({ total: z.number(), list: listOr(feedSchema) });
export const fetchFeedResultSchema = z.object({
  feed: feedSchema,
  imported: listOr(articleSchema),
  skipped: z.number(),
});
export type FetchFeedResult = z.infer<typeof fetchFeedResultSchema>;

export const rebuildProgressSchema = z.object({
  type: text,
  current: z.number(),
  total: z.number(),
  message: text,
});
export type RebuildProgress = z.infer<typeof rebuildProgressSchema>;
