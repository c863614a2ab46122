import { create } from "zustand";
import { listenEvent } from "../events";
import { useAuthStore } from "../stores/auth";
import { kbApi } from "./api";
import type { KbConnectionInfo } from "./schemas";

export type KbState = "starting" | "unauthenticated" | "llm-not-configured" | "ready";

export const kbStateBadge: Record<KbState, string> = {
  starting: "启动中",
  unauthenticated: "待授权",
  "llm-not-configured": "需配置 AI",
  ready: "就绪",
};

export function deriveKbState(connection: KbConnectionInfo, llmConfigured: boolean): KbState {
  if (!connection.ready) return "starting";
  if (!connection.master_key_set) return "unauthenticated";
  return llmConfigured ? "ready" : "llm-not-configured";
}

export interface KbErrorRecord {
  message: string;
  severity: "toast" | "dialog";
  code: number;
  kind: string;
  // The service's own text under a message that says it in the user's words.
  detail?: string;
  // Set when the service ended by itself: whether it may be started again from the notice.
  restartable?: boolean;
}

interface KbStatus {
  connection: KbConnectionInfo;
  state: KbState;
  llmConfigured: boolean;
  embeddingReady: boolean;
  imageConfigured: boolean;
  rebuildingIndexes: boolean;
  currentKb: string | null;
  lastError: KbErrorRecord | null;
  setConnection(connection: KbConnectionInfo): void;
  setLlmConfigured(configured: boolean): void;
  setEmbeddingReady(ready: boolean): void;
  setImageConfigured(configured: boolean): void;
  setRebuildingIndexes(rebuilding: boolean): void;
  setCurrentKb(id: string | null): void;
  setLastError(error: KbErrorRecord | null): void;
  refreshConnection(): Promise<void>;
}

export const initialConnection: KbConnectionInfo = { ready: false, port: null, master_key_set: false };

// What a window knows before the service has told it anything; a reset returns here.
const initialStatus = {
  connection: initialConnection,
  state: "starting",
  llmConfigured: false,
  embeddingReady: false,
  imageConfigured: false,
  rebuildingIndexes: false,
  currentKb: null,
  lastError: null,
} satisfies Partial<KbStatus>;

export const useKbStatusStore = create<KbStatus>()((set, get) => ({
  ...initialStatus,
  setConnection: (connection) => set({ connection, state: deriveKbState(connection, get().llmConfigured) }),
  setLlmConfigured: (llmConfigured) => set({ llmConfigured, state: deriveKbState(get().connection, llmConfigured) }),
  setEmbeddingReady: (embeddingReady) => set({ embeddingReady }),
  setImageConfigured: (imageConfigured) => set({ imageConfigured }),
  setRebuildingIndexes: (rebuildingIndexes) => set({ rebuildingIndexes }),
  setCurrentKb: (currentKb) => set({ currentKb }),
  // A notice that offers to start the stopped service again stays until the service is back or the
  // user closes it: the failed calls made meanwhile would otherwise replace it with their own toasts.
  setLastError: (lastError) =>
    set((s) =>
      s.lastError?.restartable && lastError && lastError.restartable === undefined && !s.connection.ready
        ? {}
        : { lastError },
    ),
  async refreshConnection() {
    try {
      get().setConnection(await kbApi.getConnection());
    } catch {
      // The next state event or refresh tells again.
    }
  },
}));

export function resetKbStatusStore(): void {
  useKbStatusStore.setState(initialStatus);
}

function recordConfiguration(configured: boolean, embedding: boolean, image: boolean) {
  const store = useKbStatusStore.getState();
  store.setLlmConfigured(configured);
  store.setEmbeddingReady(embedding);
  store.setImageConfigured(image);
}

// Hands the key over while a user is signed in, then learns from the service whether it holds it
// and whether a provider configuration exists. No event tells of the hand-over: the connection
// read after it does.
export async function runKeyStep(): Promise<void> {
  if (!useAuthStore.getState().isLoggedIn) {
    recordConfiguration(false, false, false);
    return;
  }
  await refreshLlmConfigured();
}

// The same hand-over and reads for windows that are opened only while signed in and do not
// follow the sign-in themselves.
export async function refreshLlmConfigured(): Promise<void> {
  try {
    await kbApi.injectMasterKey();
    await useKbStatusStore.getState().refreshConnection();
    const config = await kbApi.latestLlmConfig();
    recordConfiguration(config !== null, !!config?.embed_model.trim(), !!config?.image_model.trim());
  } catch {
    // "not found" (no configuration) lands here too.
    recordConfiguration(false, false, false);
  }
}

let running: (() => void) | null = null;

// The service's own start and fatal failures, told once, in the main window.
export const KB_FATAL_CODE = 5031;

// The main window's knowledge-base bridge: a refresh and the key step at start, the key step again
// on every ready state event and every change of the sign-in, and the service's failure reports.
// Returns the function that ends it.
export function startKbBridge(): () => void {
  if (running) return running;
  const offError = listenEvent("kb:error", ({ message, restartable }) =>
    useKbStatusStore.getState().setLastError({ message, severity: "toast", code: 0, kind: "", restartable }),
  );
  const offFatal = listenEvent("kb:fatal-error", ({ message }) =>
    useKbStatusStore.getState().setLastError({ message, severity: "dialog", code: KB_FATAL_CODE, kind: "" }),
  );
  const offState = listenEvent("kb:state-changed", (payload) => {
    const store = useKbStatusStore.getState();
    store.setConnection({ ready: payload.ready, port: payload.port, master_key_set: store.connection.master_key_set });
    if (payload.ready) void runKeyStep();
  });
  const offLogin = useAuthStore.subscribe((now, before) => {
    if (now.isLoggedIn !== before.isLoggedIn) void runKeyStep();
  });
  void useKbStatusStore
    .getState()
    .refreshConnection()
    .then(() => runKeyStep());
  const stop = () => {
    offError();
    offFatal();
    offState();
    offLogin();
    running = null;
  };
  running = stop;
  return stop;
}
