// An article's text as loaded follows the daemon's current port.
import { daemonPort, hasLoopbackAddress, rewriteLoopbackPort } from "./uploads";

export async function withCurrentPort(text: string): Promise<string> {
  if (!hasLoopbackAddress(text)) return text;
  const port = await daemonPort();
  return port === null ? text : rewriteLoopbackPort(text, port);
}
