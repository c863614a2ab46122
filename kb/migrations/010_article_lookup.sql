-- An import looks for its duplicates by content hash and by address: through these it reads only the
-- rows it finds, never a large article's text on the way to a column stored after it.
CREATE INDEX IF NOT EXISTS idx_articles_kb_hash ON articles(knowledge_base_id, content_hash);
CREATE INDEX IF NOT EXISTS idx_articles_kb_url ON articles(knowledge_base_id, source_url);
