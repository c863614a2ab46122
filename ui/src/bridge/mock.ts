// A stand-in for the native bridge: a table of command handlers and an event emitter shared by
// every listener of this page. Unit tests, the end-to-end tests and the browser-only
// development mode run on it.

export type MockHandler = (args: Record<string, unknown>) => unknown;

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Listener = (payload: unknown) => void;

export class MockBridge {
  private handlers = new Map<string, MockHandler>();
  private listeners = new Map<string, Set<Listener>>();
  private emitted = new Set<(event: string, payload: unknown) => void>();
  readonly calls: MockCall[] = [];

  handle(cmd: string, handler: MockHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  handleAll(table: Record<string, MockHandler>): this {
    for (const [cmd, handler] of Object.entries(table)) this.handlers.set(cmd, handler);
    return this;
  }

  handlerOf(cmd: string): MockHandler | undefined {
    return this.handlers.get(cmd);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // Handlers may return a value, a promise, or throw; a throw becomes a rejection with the
  // same plain string the native bridge would give. A value travels as JSON text, as a native
  // reply does: a fresh copy each call, keys in the order the handler wrote them, no undefined.
  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    let value: unknown;
    try {
      value = await handler(args);
    } catch (error) {
      throw typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
    }
    return JSON.parse(JSON.stringify(value ?? null)) as unknown;
  }

  listen(event: string, listener: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
    };
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload?: unknown): void {
    this.deliver(event, payload);
    for (const watch of [...this.emitted]) watch(event, payload);
  }

  // To this page's listeners only: an event that came from another window goes no further.
  deliver(event: string, payload?: unknown): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) listener(payload);
  }

  // Sees every event emitted here, after this page's listeners had it.
  onEmit(watch: (event: string, payload: unknown) => void): () => void {
    this.emitted.add(watch);
    return () => {
      this.emitted.delete(watch);
    };
  }

  reset(): void {
    this.handlers.clear();
    this.listeners.clear();
    this.emitted.clear();
    this.calls.length = 0;
  }
}

export const mockBridge = new MockBridge();
