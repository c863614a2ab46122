-- The embedding role gets its own provider, key and address, older rows take the chat values.
ALTER TABLE llm_configs ADD COLUMN embed_provider TEXT;
ALTER TABLE llm_configs ADD COLUMN embed_api_key TEXT;
ALTER TABLE llm_configs ADD COLUMN embed_api_key_salt TEXT NOT NULL DEFAULT '';
ALTER TABLE llm_configs ADD COLUMN embed_api_key_nonce TEXT NOT NULL DEFAULT '';
ALTER TABLE llm_configs ADD COLUMN embed_base_url TEXT;

UPDATE llm_configs SET
    embed_provider = COALESCE(embed_provider, provider),
    embed_api_key = COALESCE(embed_api_key, api_key),
    embed_api_key_salt = CASE WHEN embed_api_key_salt = '' THEN api_key_salt ELSE embed_api_key_salt END,
    embed_api_key_nonce = CASE WHEN embed_api_key_nonce = '' THEN api_key_nonce ELSE embed_api_key_nonce END,
    embed_base_url = COALESCE(embed_base_url, base_url)
WHERE embed_provider IS NULL OR embed_api_key IS NULL OR embed_base_url IS NULL;
