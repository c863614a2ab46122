import { useEffect, useState } from "react";
import { kbApi } from "../../kb/api";
import type { DatabaseHealth } from "../../kb/schemas";
import { useKbStatusStore } from "../../kb/status";
import css from "./kb.module.css";

// The file is read whole after the service starts; on a large one the answer comes seconds later.
export const HEALTH_RETRY_MS = 2000;
const HEALTH_TRIES = 60;

export function databaseNoticeText(h: DatabaseHealth): string | null {
  if (h.database === "damaged") {
    const copy = h.copy ? `损坏的文件已另存一份副本：${h.copy}。` : "未能另存损坏文件的副本。";
    return `知识库数据库已损坏：${h.path}。${copy}能读取的内容仍可查看，导入和修改已停止。`;
  }
  if (h.database === "started_over") return `知识库数据库文件为空：${h.path}。已重新建立空的数据库，原有的知识库内容不在其中。`;
  return null;
}

// What the service found of its database file, on the knowledge-base pages; nothing while it is whole.
export function KbDatabaseNotice() {
  const ready = useKbStatusStore((s) => s.connection.ready);
  const [health, setHealth] = useState<DatabaseHealth | null>(null);
  useEffect(() => {
    if (!ready) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = async (tries: number) => {
      try {
        const h = await kbApi.getDatabaseHealth();
        if (!alive) return;
        setHealth(h);
        if (h.database === "checking" && tries > 1) timer = setTimeout(() => void read(tries - 1), HEALTH_RETRY_MS);
      } catch {
        // A service that cannot answer says so through its own reports.
      }
    };
    void read(HEALTH_TRIES);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [ready]);
  const text = health && databaseNoticeText(health);
  if (!text) return null;
  return (
    <div role="alert" aria-label="知识库数据库" className={css.error}>
      {text}
      {health?.detail && <span className={css.detail}> {health.detail}</span>}
    </div>
  );
}
