import { hasNativeBridge, nativeEmit, nativeEmitTo, nativeInvoke, nativeListen } from "./transport";
import { mockBridge } from "./mock";
import type { CommandArgs, CommandName, CommandResult } from "./commands";

export type * from "./commands";
export { mockBridge } from "./mock";

type ArgsParam<C extends CommandName> =
  Record<string, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

// Rejects with a plain string, whichever bridge answers.
export function invoke<C extends CommandName>(cmd: C, ...rest: ArgsParam<C>): Promise<CommandResult<C>> {
  const args = (rest[0] ?? {}) as Record<string, unknown>;
  if (hasNativeBridge()) return nativeInvoke<CommandResult<C>>(cmd, args);
  return mockBridge.invoke(cmd, args) as Promise<CommandResult<C>>;
}

// Untyped event plumbing; pages use the typed functions of the events module.
export async function listenRaw(event: string, onPayload: (payload: unknown) => void): Promise<() => void> {
  if (hasNativeBridge()) {
    const off = await nativeListen(event, (message) => onPayload(message.payload));
    return () => {
      off().catch(() => undefined);
    };
  }
  return mockBridge.listen(event, onPayload);
}

export async function emitRaw(event: string, payload?: unknown): Promise<void> {
  if (hasNativeBridge()) return nativeEmit(event, payload);
  mockBridge.emit(event, payload);
}

export async function emitRawTo(target: string, event: string, payload?: unknown): Promise<void> {
  if (hasNativeBridge()) return nativeEmitTo(target, event, payload);
  mockBridge.emit(event, payload);
}

// Commands fail with a plain text; the knowledge-base client also throws records with a message.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  return String(error);
}
