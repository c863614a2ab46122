import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";
import { ChevronDown, ChevronUp } from "lucide-react";
import type { PublishRecord } from "../../../bridge";
import { Button, EmptyState, InlineConfirm, Input } from "../../../components/ui";
import { Choices } from "../../../components/choices";
import { Pager } from "../../../components/pager";
import { usePublishRecordStore } from "../../../stores/publishRecords";
import { platformName, type RecordInfo } from "../recordInfo";
import { AccountLine, OutcomeDot, OutcomeText, RecordStatusBadge } from "./parts";
import {
  matchesSearch,
  platformDots,
  recordTime,
  recordTitle,
  RECORDS_PAGE_SIZE,
  STATUS_CHIPS,
  TYPE_CHIPS,
} from "./records";
import pages from "../../pages.module.css";
import css from "./records.module.css";

export const DELETE_ASK_MS = 3000;
const HEADERS = ["标题", "状态", "平台", "时间", "操作"];

function Platforms({ infos }: { infos: RecordInfo[] | undefined }) {
  const [open, setOpen] = useState(false);
  if (!infos) return <span className={css.muted}>—</span>;
  const dots = platformDots(infos);
  return (
    <div>
      <div className={css.platforms}>
        {dots.shown.map((d, i) => (
          <span key={i}>
            <OutcomeDot success={d.success} />
            {d.name}
          </span>
        ))}
        {dots.more > 0 && <span className={css.muted}>+{dots.more}</span>}
        {infos.length > 0 && (
          <Button
            variant="ghost"
            aria-expanded={open}
            aria-label={open ? "收起平台详情" : "展开平台详情"}
            onClick={(e) => {
              e.stopPropagation();
              setOpen(!open);
            }}
          >
            {open ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
          </Button>
        )}
      </div>
      {open && (
        <ul className={css.results} aria-label="平台详情">
          {infos.map((r, i) => (
            <li key={r.id ?? i} className={css.resultLine}>
              <AccountLine info={r} name={platformName(r, "records")} />
              <OutcomeText success={r.success} />
              {r.since && <span className={css.muted}>{r.since}</span>}
              {r.success === false && r.reason && <span className={css.reason}>{r.reason}</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function RecordRow({ record, onError }: { record: PublishRecord; onError(text: string | null): void }) {
  const navigate = useNavigate();
  const titles = usePublishRecordStore((s) => s.titles);
  const infos = usePublishRecordStore((s) => (typeof record.id === "number" ? s.infos[record.id] : undefined));
  const open = () => {
    if (typeof record.id === "number") navigate(`/publish/${record.id}`);
  };
  const remove = async () => {
    if (typeof record.id !== "number") return;
    onError(null);
    const failed = await usePublishRecordStore.getState().remove(record.id);
    if (failed) onError(failed);
  };
  return (
    <tr className={css.row} data-testid="record-row" onClick={open}>
      <td>{recordTitle(record, titles)}</td>
      <td>
        <RecordStatusBadge status={record.status} />
      </td>
      <td>
        <Platforms infos={infos} />
      </td>
      <td className={css.muted}>{recordTime(record)}</td>
      <td onClick={(e) => e.stopPropagation()}>
        <span className={css.actions}>
          <Button variant="ghost" onClick={open}>
            查看详情
          </Button>
          <InlineConfirm label="删除" question="删除?" lapseMs={DELETE_ASK_MS} onConfirm={() => void remove()} />
        </span>
      </td>
    </tr>
  );
}

function Skeletons() {
  return (
    <>
      {Array.from({ length: 6 }, (_, i) => (
        <tr key={i} className={css.skeleton} data-testid="skeleton">
          <td colSpan={HEADERS.length} />
        </tr>
      ))}
    </>
  );
}

export default function PublishRecordsPage() {
  const { records, total, page, isLoading, error, titles, status, recordType, search, generation } =
    usePublishRecordStore();
  const [actionError, setActionError] = useState<string | null>(null);

  useEffect(() => {
    void usePublishRecordStore.getState().fetch(1);
  }, []);

  const store = usePublishRecordStore.getState();
  const shown = records.filter((r) => matchesSearch(r, titles, search));
  const pageCount = Math.max(1, Math.ceil(total / RECORDS_PAGE_SIZE));
  const firstLoad = isLoading && records.length === 0;

  let body;
  if (firstLoad) body = <Skeletons />;
  else if (shown.length > 0) {
    body = shown.map((r, i) => <RecordRow key={`${generation}-${r.id ?? `i${i}`}`} record={r} onError={setActionError} />);
  }

  return (
    <div className={pages.page}>
      <div className={`${pages.pageHeader} ${css.header}`}>
        <h1 className={pages.pageTitle}>
          发布记录
          {!isLoading && total > 0 && <span className={pages.headerTotal}>{`共 ${total} 条`}</span>}
        </h1>
        <div className={css.tools}>
          <Choices label="状态" options={STATUS_CHIPS} value={status} onChoose={(v) => void store.setStatus(v)} />
          <Choices label="类型" options={TYPE_CHIPS} value={recordType} onChoose={(v) => void store.setRecordType(v)} />
          <Input
            className={css.search}
            placeholder="搜索..."
            aria-label="搜索"
            value={search}
            onChange={(e) => store.setSearch(e.target.value)}
          />
        </div>
      </div>
      {(error || actionError) && (
        <div className={pages.errorBanner} role="alert">
          {error ?? actionError}
        </div>
      )}
      {body ? (
        <table className={`${css.table} ${isLoading ? css.dimmed : ""}`}>
          <thead>
            <tr>
              {HEADERS.map((h) => (
                <th key={h}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>{body}</tbody>
        </table>
      ) : (
        <EmptyState>
          <div>暂无发布记录</div>
          <div className={pages.muted}>
            {search.trim() !== "" ? "未找到匹配的记录，请调整搜索条件" : "从内容页发布后，记录将在此显示"}
          </div>
        </EmptyState>
      )}
      {total > 0 && (
        <Pager
          className={css.pager}
          page={page}
          pageCount={pageCount}
          busy={isLoading}
          pageSize={RECORDS_PAGE_SIZE}
          onPage={(n) => void store.fetch(n)}
        />
      )}
    </div>
  );
}
