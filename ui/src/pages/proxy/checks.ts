import type { Proxy, ProxyInput } from "../../bridge";

export const SCHEMES = ["http", "https", "socks5"] as const;

export interface ProxyFormValues {
  scheme: string;
  host: string;
  port: string;
  username: string;
  password: string;
}

export function formOf(p: Proxy | null): ProxyFormValues {
  if (!p) return { scheme: "http", host: "", port: "", username: "", password: "" };
  return {
    scheme: p.scheme || "http",
    host: p.host ?? "",
    port: p.port == null ? "" : String(p.port),
    username: p.username ?? "",
    password: p.password ?? "",
  };
}

// The command's input, or the text that says what is missing. A fraction passes here and is left to
// the command's argument check.
export function proxyInputOf(f: ProxyFormValues): ProxyInput | string {
  const host = f.host.trim();
  if (host === "") return "请输入主机地址";
  const portText = f.port.trim();
  const port = Number(portText);
  if (portText === "" || Number.isNaN(port) || port < 1 || port > 65535) return "请输入有效端口号 (1-65535)";
  const input: ProxyInput = { scheme: f.scheme, host, port };
  if (f.username.trim() !== "") input.username = f.username.trim();
  if (f.password.trim() !== "") input.password = f.password.trim();
  return input;
}

// A check address the daemon can load: an absolute http or https address.
export function checkAddressProblem(text: string): string | null {
  const t = text.trim();
  if (t === "") return "请输入检测地址";
  let url: URL;
  try {
    url = new URL(t);
  } catch {
    return "请输入有效的网址，例如 https://www.example.com";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return "检测地址必须以 http:// 或 https:// 开头";
  return null;
}

export function delayText(delay: number | null): string {
  if (delay == null || delay === 0) return "未检测";
  if (delay < 0) return "不可用";
  return `${delay}ms`;
}
