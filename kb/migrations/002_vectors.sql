-- One vector per chunk: the key column makes replacing and deleting a chunk's vector a lookup.
CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(
    chunk_id TEXT PRIMARY KEY,
    embedding float[1536]
);
