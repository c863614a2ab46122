import { useCallback, useEffect, useRef, useState } from "react";
import { Search as SearchIcon } from "lucide-react";
import type { Article } from "../bridge";
import { contentType, openContent, searchContent, SEARCH_DEBOUNCE_MS, shortDate } from "./content";
import { useOutsidePress } from "./useOutside";
import css from "./frame.module.css";

export function Search() {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<Article[]>([]);
  const [searching, setSearching] = useState(false);
  const [selected, setSelected] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const run = useRef(0);

  const close = useCallback(() => {
    setOpen(false);
    setQuery("");
    setResults([]);
    setSelected(0);
    setSearching(false);
    run.current++;
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setOpen(true);
      } else if (e.key === "Escape") {
        close();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [close]);

  useEffect(() => {
    if (open) input.current?.focus();
  }, [open]);

  useOutsidePress(root, open, close);

  useEffect(() => {
    if (!open) return;
    const id = ++run.current;
    const t = setTimeout(() => {
      if (!query.trim()) {
        setResults([]);
        setSearching(false);
        return;
      }
      setSearching(true);
      searchContent(query).then((found) => {
        if (id !== run.current) return;
        setResults(found);
        setSearching(false);
      });
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [query, open]);

  const choose = (item: Article | undefined) => {
    close();
    if (item) openContent(item);
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setSelected((s) => Math.min(s + 1, Math.max(results.length - 1, 0)));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setSelected((s) => Math.max(s - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (results[selected]) choose(results[selected]);
    }
  };

  let body: React.ReactNode;
  if (searching) body = <div className={css.searchNote}>搜索中...</div>;
  else if (!query.trim()) body = <div className={css.searchNote}>输入关键词搜索内容</div>;
  else if (results.length === 0) body = <div className={css.searchNote}>未找到匹配的内容</div>;
  else
    body = (
      <ul className={css.results} role="listbox" aria-label="搜索结果">
        {results.map((item, i) => {
          const type = contentType(item.publish_type);
          const Icon = type.icon;
          return (
            <li
              key={`${item.id}-${i}`}
              role="option"
              aria-selected={i === selected}
              className={i === selected ? css.resultActive : css.result}
              onMouseEnter={() => setSelected(i)}
              onClick={() => choose(item)}
            >
              <Icon size={16} aria-hidden />
              <span className={css.resultText}>
                <span className={css.resultTitle}>{item.title || "无标题"}</span>
                <span className={css.resultMeta}>
                  {type.label} · {shortDate(item.created_at)}
                </span>
              </span>
            </li>
          );
        })}
      </ul>
    );

  return (
    <div className={css.search} ref={root}>
      {!open ? (
        <button type="button" className={css.searchTrigger} onClick={() => setOpen(true)}>
          <SearchIcon size={15} aria-hidden />
          <span>搜索内容...</span>
          <kbd>⌘K</kbd>
        </button>
      ) : (
        <div className={css.searchOpen}>
          <div className={css.searchField}>
            <SearchIcon size={15} aria-hidden />
            <input
              ref={input}
              value={query}
              placeholder="搜索文章、图文、视频..."
              aria-label="搜索"
              onChange={(e) => {
                setQuery(e.target.value);
                setSelected(0);
              }}
              onKeyDown={onKeyDown}
            />
          </div>
          <div className={css.searchPanel}>
            {body}
            <div className={css.hints}>
              <span>
                <kbd>↑↓</kbd> 导航
              </span>
              <span>
                <kbd>↵</kbd> 打开
              </span>
              <span>
                <kbd>esc</kbd> 关闭
              </span>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
