import { ChevronLeft, ChevronRight } from "lucide-react";
import { Button } from "../ui";
import css from "./pager.module.css";

type PagerProps = {
  page: number;
  pageCount: number;
  onPage(page: number): void;
  /** While a page loads both buttons wait, so a second press cannot skip a page. */
  busy?: boolean;
  /** Written buttons instead of arrows. */
  words?: boolean;
  /** Leads with "每页 N 条". */
  pageSize?: number;
  /** Leads with the total and the position, which then no longer stands between the buttons. */
  total?: number;
  className?: string;
};

export function Pager({ page, pageCount, onPage, busy = false, words = false, pageSize, total, className }: PagerProps) {
  const position = `${page} / ${pageCount}`;
  const variant = words ? "default" : "ghost";
  return (
    <nav className={className ? `${css.pager} ${className}` : css.pager} aria-label="分页">
      {pageSize !== undefined && <span className={css.muted}>{`每页 ${pageSize} 条`}</span>}
      {total !== undefined && <span>{`共 ${total} 条，第 ${position} 页`}</span>}
      <Button
        variant={variant}
        aria-label={words ? undefined : "上一页"}
        disabled={busy || page <= 1}
        onClick={() => onPage(page - 1)}
      >
        {words ? "上一页" : <ChevronLeft size={14} />}
      </Button>
      {total === undefined && <span>{position}</span>}
      <Button
        variant={variant}
        aria-label={words ? undefined : "下一页"}
        disabled={busy || page >= pageCount}
        onClick={() => onPage(page + 1)}
      >
        {words ? "下一页" : <ChevronRight size={14} />}
      </Button>
    </nav>
  );
}
