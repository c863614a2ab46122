-- Why an article failed, so the page can say it; empty for articles that did not fail.
ALTER TABLE articles ADD COLUMN error_message TEXT;
