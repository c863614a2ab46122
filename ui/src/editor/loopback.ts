// Images the daemon serves itself live at its loopback address, whose port changes between runs.
import { invoke } from "../bridge";

const LOOPBACK = /http:\/\/127\.0\.0\.1:\d+/;

export function hasLoopbackAddress(text: string): boolean {
  return LOOPBACK.test(text);
}

// Only image addresses move to the new port; links keep theirs.
export function rewriteLoopbackPort(text: string, port: number): string {
  const fresh = `http://127.0.0.1:${port}`;
  return text
    .replace(/(!\[[^\]]*\]\(\s*<?)http:\/\/127\.0\.0\.1:\d+/g, `$1${fresh}`)
    .replace(/(<img\b[^>]*?\bsrc\s*=\s*["'])http:\/\/127\.0\.0\.1:\d+/gi, `$1${fresh}`);
}

// The daemon's current port, or null when it is not known or the status cannot be read.
export async function daemonPort(): Promise<number | null> {
  try {
    const status = await invoke("get_server_status");
    return typeof status?.port === "number" ? status.port : null;
  } catch {
    return null;
  }
}

export async function withCurrentPort(text: string): Promise<string> {
  if (!hasLoopbackAddress(text)) return text;
  const port = await daemonPort();
  return port === null ? text : rewriteLoopbackPort(text, port);
}
