-- One vector per chunk: the key column makes replacing and deleting a chunk's vector a lookup; the
-- partition by knowledge base lets a search in one base read only that base's vectors.
CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(
    chunk_id TEXT PRIMARY KEY,
    knowledge_base_id TEXT PARTITION KEY,
    embedding float[1536]
);
