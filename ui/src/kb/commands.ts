// The kb_ commands and their arguments. Results are `unknown`: every wrapper checks them against
// the record's schema before a page sees them.

type NoArgs = Record<string, never>;
type Payload = { payload: unknown };

export interface KnowledgeBaseBody {
  name: string;
  description: string;
}

export interface ImportArticleBody {
  title: string;
  content: string;
  content_type: string;
  chunk_size?: number;
  chunk_overlap?: number;
}

export interface ImportUrlBody {
  url: string;
  title: string;
  content_type: string;
  chunk_size: number;
  chunk_overlap: number;
}

export interface CreateFeedBody {
  url: string;
  title?: string;
  description?: string;
  interval_minutes?: number;
  fetch_now?: boolean;
  chunk_size?: number;
  chunk_overlap?: number;
}

export interface FetchFeedBody {
  chunk_size?: number;
  chunk_overlap?: number;
}

// Provider keys travel only to the service; nothing of this record is logged.
export interface LlmConfigBody {
  provider?: string;
  api_key?: string;
  base_url?: string;
  model?: string;
  embed_provider?: string;
  embed_api_key?: string;
  embed_base_url?: string;
  embed_model?: string;
  embed_dim?: number;
  image_provider?: string;
  image_api_key?: string;
  image_base_url?: string;
  image_model?: string;
  max_context?: number;
}

export interface LlmModelsBody {
  provider: string;
  api_key: string;
  base_url: string;
}

export interface GenerationsQuery {
  knowledge_base_id?: string;
  type?: string;
  status?: string;
  since?: string;
  current?: number;
  size?: number;
}

declare module "../bridge/commands" {
  interface Commands {
    kb_rebuild_indexes_stream: [NoArgs, unknown];
    kb_rebuild_indexes: [{ newDim: number }, unknown];
    kb_get_index_stats: [NoArgs, unknown];
    kb_get_database_health: [NoArgs, unknown];
    kb_delete_prompt: [{ id: string }, unknown];
    kb_create_prompt: [Payload, unknown];
    kb_list_prompts: [NoArgs, unknown];
    kb_generation_stats: [{ query: GenerationsQuery }, unknown];
    kb_list_generations: [{ query: GenerationsQuery }, unknown];
    kb_stream_assist: [Payload, unknown];
    kb_stream_summary: [Payload, unknown];
    kb_stream_title: [Payload, unknown];
    kb_generate_image: [Payload, unknown];
    kb_generate_image_prompts: [Payload, unknown];
    kb_generate_assist: [Payload, unknown];
    kb_generate_summary: [Payload, unknown];
    kb_generate_title: [Payload, unknown];
    kb_test_llm: [{ payload: LlmConfigBody }, unknown];
    kb_discover_llm_models: [{ payload: LlmModelsBody }, unknown];
    kb_activate_llm_config: [{ id: string }, unknown];
    kb_delete_llm_config: [{ id: string }, unknown];
    kb_latest_llm_config: [NoArgs, unknown];
    kb_list_llm_configs: [NoArgs, unknown];
    kb_create_llm_config: [{ body: LlmConfigBody }, unknown];
    kb_search: [{ kbId: string } & Payload, unknown];
    kb_delete_feed: [{ kbId: string; feedId: string }, unknown];
    kb_set_feed_enabled: [{ kbId: string; feedId: string; enabled: boolean }, unknown];
    kb_fetch_feed: [{ kbId: string; feedId: string; body: FetchFeedBody }, unknown];
    kb_get_feed: [{ kbId: string; feedId: string }, unknown];
    kb_list_feeds: [{ kbId: string; current: number; size: number }, unknown];
    kb_create_feed: [{ kbId: string; body: CreateFeedBody }, unknown];
    kb_delete_article: [{ kbId: string; articleId: string }, unknown];
    kb_get_article_status: [{ kbId: string; articleId: string }, unknown];
    kb_list_articles: [{ kbId: string; page?: number; pageSize?: number }, unknown];
    kb_import_article_url: [{ kbId: string; body: ImportUrlBody }, unknown];
    kb_import_article: [{ kbId: string; body: ImportArticleBody }, unknown];
    kb_delete_knowledge_base: [{ id: string }, unknown];
    kb_update_knowledge_base: [{ id: string; body: KnowledgeBaseBody }, unknown];
    kb_create_knowledge_base: [{ body: KnowledgeBaseBody }, unknown];
    kb_get_knowledge_base: [{ id: string }, unknown];
    kb_list_knowledge_bases: [NoArgs, unknown];
    kb_inject_master_key: [NoArgs, unknown];
    kb_health: [NoArgs, unknown];
    kb_get_connection: [NoArgs, unknown];
  }
}
