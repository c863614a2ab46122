import { errorText } from "../bridge";
import { useKbStatusStore, type KbErrorRecord } from "./status";

export { errorText };

// The knowledge-base error table: a kind decides first, then the code.

type Presentation = KbErrorRecord["severity"] | "info";

const BY_KIND: Record<string, [string, Presentation]> = {
  auth: ["请检查 API Key 是否正确", "dialog"],
  quota: ["账户余额不足，请充值后重试", "dialog"],
  permission: ["当前模型无访问权限，请联系服务商", "dialog"],
  rate_limited: ["请求过快，请稍后再试", "toast"],
  timeout: ["请求超时，请检查网络或代理", "toast"],
  network: ["网络异常，请检查代理设置", "toast"],
  invalid_input: ["参数错误，请检查输入", "toast"],
};

const BY_CODE: Record<number, [string, Presentation]> = {
  0: ["成功", "info"],
  200: ["成功", "info"],
  400: ["参数错误", "toast"],
  404: ["资源不存在", "toast"],
  425: ["请先在设置中完成配置", "dialog"],
  4011: ["请检查 API Key 是否正确", "dialog"],
  4012: ["账户余额不足，请充值后重试", "dialog"],
  4013: ["当前模型无访问权限", "dialog"],
  4291: ["请求过快，请稍后再试", "toast"],
  5031: ["服务繁忙，请稍后再试", "toast"],
  5041: ["服务网关超时，请稍后再试", "toast"],
  5991: ["网络异常，请检查代理设置", "toast"],
  5992: ["请求超时，请检查网络", "toast"],
  500: ["服务异常，请稍后重试", "toast"],
};

export interface KbErrorInfo extends Omit<KbErrorRecord, "severity"> {
  severity: Presentation;
}

export function kbErrorFromCode(code: number, kind = ""): KbErrorInfo {
  const [message, severity] = BY_KIND[kind] ?? BY_CODE[code] ?? [`操作失败（${code}）`, "toast"];
  return { message, severity, code, kind };
}

// The record as the reporter stores it; "info" (success) shows nothing.
export function kbErrorRecord(code: number, kind = "", overlay: Partial<KbErrorRecord> = {}): KbErrorRecord | null {
  const base = kbErrorFromCode(code, kind);
  const merged = { ...base, ...overlay };
  return merged.severity === "info" ? null : (merged as KbErrorRecord);
}

export function reportKbError(code: number, kind: string, overlay: Partial<KbErrorRecord> = {}): void {
  const record = kbErrorRecord(code, kind, overlay);
  if (record) useKbStatusStore.getState().setLastError(record);
}

export function reportKbToast(message: string, detail = ""): void {
  reportKbError(0, "", { message, severity: "toast", code: 0, ...(detail ? { detail } : {}) });
}

// The kinds of the service's classified provider failures, whose text reads "[provider/kind] message"
// (or "[kind] message"), and the code each kind stands for.
const SERVICE_KIND_CODE: Record<string, number> = {
  invalid_input: 400,
  auth: 4011,
  quota: 4012,
  forbidden: 4013,
  rate_limited: 4291,
  server_busy: 5031,
  upstream_to: 5041,
  network: 5991,
  timeout: 5992,
  unknown: 500,
};

// The error table's entry for the provider failure a service text carries; null for any other text.
export function providerFailureOf(error: unknown): KbErrorInfo | null {
  const kind = /\[(?:[^\]/\s]*\/)?([a-z_]+)\] /.exec(errorText(error))?.[1];
  if (!kind || !(kind in SERVICE_KIND_CODE)) return null;
  return kbErrorFromCode(SERVICE_KIND_CODE[kind], kind);
}

// The article import failed once the article and its chunks were stored (the embedding, or the
// write of its vectors): the article stays, marked failed, and a rebuild embeds it.
export const KEPT_ARTICLE_NOTE = "文章已保留，可在「AI 服务」页用「重建所有索引」完成向量化。";
const KEPT_STEPS = ["embed: ", "begin tx: ", "find article: ", "mark done: "];
export const keptArticle = (error: unknown) => KEPT_STEPS.some((step) => errorText(error).startsWith(step));

// The steps of the article import itself: a failure there came after the page was read, and may
// have left the article stored.
const IMPORT_STEPS = ["parse: ", "find by hash: ", "insert article: ", "prepare chunk insert: ", "insert chunk ", "commit chunks: ", ...KEPT_STEPS, "update status: "];
export const importStepFailed = (error: unknown) => IMPORT_STEPS.some((step) => errorText(error).startsWith(step));


export const DIM_MISMATCH_TEXT = "当前知识库向量维度不一致，请重建索引";
const DIM_MISMATCH_START = "当前知识库向量维度不一致";

// The vector index's own sentence, with its figures, without the layers that wrapped it on its
// way out of the service ("embed: ensure vec dim: …"); any other error as it came.
export function kbErrorSentence(error: unknown): string {
  const text = errorText(error);
  const at = text.indexOf(DIM_MISMATCH_START);
  return at >= 0 ? text.slice(at) : text;
}

// The database's own words for a write refused for want of space.
export const diskFull = (error: unknown) => errorText(error).includes("database or disk is full");
export const DISK_FULL_IMPORT_TEXT = "磁盘空间不足，文章未导入";

// The application's words for a request that never reached the service or got no answer from it
// (the transport's "请求失败: …", a stopped or not yet ready service): nothing about the page.
const UNREACHED = [/^请求失败: /, /^读取响应失败: /, /^无法连接/, /已停止运行/, /^知识库服务未就绪/, /^知识库端口未就绪/];
export const serviceUnreached = (error: unknown) => UNREACHED.some((p) => p.test(errorText(error)));

// A failure in the user's words: the index's own sentence, a provider failure by the error table,
// or the text as it came.
export function kbFailureMessage(error: unknown): string {
  const text = errorText(error);
  const sentence = kbErrorSentence(text);
  if (sentence !== text) return sentence;
  return providerFailureOf(text)?.message ?? text;
}

// The service's own text beside a message that the error table gave in its place; else nothing.
export const failureDetail = (error: unknown) => (providerFailureOf(error) || diskFull(error) ? errorText(error) : "");

// Why an article failed, in the user's words: the index's sentence, the provider's failure by the
// error table, a reason the service wrote in Chinese, or else the service's text behind a Chinese lead.
export function articleFailureText(reason: string): string {
  if (!reason) return "导入失败（未记录原因，可重新导入或重建索引）";
  const sentence = kbErrorSentence(reason);
  if (sentence !== reason) return sentence;
  const table = providerFailureOf(reason);
  if (table) return `向量化失败：${table.message}`;
  if (/^[\u4e00-\u9fff]/.test(reason)) return reason;
  return `导入失败：${reason}`;
}

export function describeKbError(error: unknown): string {
  const text = errorText(error);
  if (
    text.includes("当前知识库向量维度不一致") ||
    (text.includes("dim") && text.includes("repo dim")) ||
    text.includes("embed_dim mismatch")
  )
    return DIM_MISMATCH_TEXT;
  return providerFailureOf(text)?.message ?? text;
}

export function isMasterKeyNotSetError(error: unknown): boolean {
  return errorText(error).toLowerCase().includes("master key not set");
}
