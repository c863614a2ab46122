import { useState } from "react";
import { Button, Input } from "../../components/ui";
import { kbApi } from "../../kb/api";
import { describeKbError, reportKbToast } from "../../kb/errors";
import type { SearchHit } from "../../kb/schemas";
import { markTerms, thresholdOf, topKOf } from "./detail";
import { useAlive } from "./KbListPage";
import css from "./kb.module.css";

export function Marked({ content, query }: { content: string; query: string }) {
  return (
    <p>
      {markTerms(content, query).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </p>
  );
}

export function SearchPanel({ kbId }: { kbId: string }) {
  const [query, setQuery] = useState("");
  const [topK, setTopK] = useState("5");
  const [threshold, setThreshold] = useState("0");
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [searching, setSearching] = useState(false);
  const alive = useAlive();

  async function search() {
    if (!query.trim() || searching) return;
    setSearching(true);
    try {
      const found = await kbApi.search(kbId, { query: query.trim(), top_k: topKOf(topK), threshold: thresholdOf(threshold) });
      if (alive.current) setHits(found);
    } catch (e) {
      reportKbToast(`检索失败：${describeKbError(e)}`);
    } finally {
      if (alive.current) setSearching(false);
    }
  }

  return (
    <div className={css.page} style={{ padding: 0 }} aria-label="语义检索">
      <div className={css.row}>
        <Input
          aria-label="检索内容"
          value={query}
          placeholder="输入关键词或一句话，按 Enter 检索"
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void search();
          }}
        />
        <Button variant="primary" disabled={searching || !query.trim()} onClick={() => void search()}>
          {searching ? "检索中…" : "语义检索"}
        </Button>
        <label className={css.field}>
          Top K
          <Input type="number" min={1} max={20} value={topK} onChange={(e) => setTopK(e.target.value)} />
        </label>
        <label className={css.field}>
          距离阈值
          <Input type="number" step={0.1} min={0} value={threshold} onChange={(e) => setThreshold(e.target.value)} />
        </label>
      </div>
      {searching ? (
        [0, 1, 2].map((i) => <div key={i} className={css.tile} style={{ height: 64 }} />)
      ) : hits && hits.length === 0 ? (
        <div className={css.panel}>
          <strong>没有命中片段</strong>
          <p className={css.muted}>试试更具体的关键词，或调高距离阈值</p>
        </div>
      ) : (
        hits?.map((h) => (
          <article key={h.chunk_id} className={css.section} aria-label="命中片段">
            <div className={css.row}>
              <strong>{h.title || "未命名文章"}</strong>
              <span className={css.muted}>· 片段 #{h.chunk_index}</span>
              <span className={css.muted}>距离 {h.distance.toFixed(3)}</span>
            </div>
            <Marked content={h.content} query={query} />
          </article>
        ))
      )}
    </div>
  );
}
