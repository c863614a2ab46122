import type { MultiTableResult } from "../../bridge";

export function migrationSummary(action: "导出" | "导入", r: MultiTableResult): string {
  let line = `${action}成功：${r.processed_tables}/${r.total_tables} 张表，${r.total_records} 条记录，耗时 ${r.processing_time}`;
  if (r.errors && r.errors.length > 0) line += `，${r.errors.length} 个错误`;
  return line;
}
