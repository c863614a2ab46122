import { create } from "zustand";
import { errorText, invoke, type Proxy, type ProxyInput } from "../bridge";
import { registerSignOutReset, sameSession } from "./resets";

export type HealthFilter = "" | "available" | "unavailable" | "unchecked";

export const MAX_PARALLEL_CHECKS = 3;

// A proxy's state from its last check: a positive delay is usable, a negative one failed.
export function healthOf(delay: number | null | undefined): Exclude<HealthFilter, ""> {
  if (delay != null && delay > 0) return "available";
  if (delay != null && delay < 0) return "unavailable";
  return "unchecked";
}

export function filterByHealth(list: Proxy[], health: HealthFilter): Proxy[] {
  return health === "" ? list : list.filter((p) => healthOf(p.delay) === health);
}

export function healthCounts(list: Proxy[]) {
  const counts = { total: list.length, available: 0, unavailable: 0, unchecked: 0 };
  for (const p of list) counts[healthOf(p.delay)] += 1;
  return counts;
}

// The element at n/2 of the sorted positive delays (the upper middle for an even count).
export function medianDelay(list: Proxy[]): number | null {
  const delays = list
    .map((p) => p.delay)
    .filter((d): d is number => d != null && d > 0)
    .sort((a, b) => a - b);
  return delays.length === 0 ? null : delays[Math.floor(delays.length / 2)];
}

// The label of a proxy wherever it is shown; the password never is.
export function proxyLabel(p: Pick<Proxy, "scheme" | "host" | "port" | "username">): string {
  const user = p.username ? `${p.username}@` : "";
  return `${p.scheme || "http"}://${user}${p.host ?? "--"}:${p.port ?? "--"}`;
}

interface ProxyState {
  list: Proxy[];
  isLoading: boolean;
  isChecking: boolean;
  checkingIds: number[];
  error: string | null;
  filter: { keyword: string; health: HealthFilter };
  setKeyword(keyword: string): void;
  setHealth(health: HealthFilter): void;
  fetchProxies(): Promise<void>;
  createProxy(input: ProxyInput): Promise<void>;
  updateProxy(pid: number, input: ProxyInput): Promise<void>;
  deleteProxy(pid: number): Promise<void>;
  checkProxy(pid: number): Promise<void>;
  batchCheck(): Promise<void>;
  importProxies(path: string): Promise<void>;
  exportProxies(path: string): Promise<void>;
}

export const initialProxyState = {
  list: [] as Proxy[],
  isLoading: false,
  isChecking: false,
  checkingIds: [] as number[],
  error: null as string | null,
  filter: { keyword: "", health: "" as HealthFilter },
};

export const useProxyStore = create<ProxyState>()((set, get) => {
  const addChecking = (id: number) => set((s) => ({ checkingIds: [...s.checkingIds, id] }));
  const dropChecking = (id: number) => set((s) => ({ checkingIds: s.checkingIds.filter((x) => x !== id) }));
  // A change succeeds quietly and reads the pool again; its failure is the page's banner, not the caller's.
  const change = async (run: () => Promise<unknown>, refetch = true) => {
    try {
      await run();
      if (refetch) await get().fetchProxies();
    } catch (error) {
      set({ error: errorText(error) });
    }
  };
  return {
    ...initialProxyState,
    setKeyword(keyword) {
      set((s) => ({ filter: { ...s.filter, keyword } }));
    },
    setHealth(health) {
      // Choosing the active filter again shows everything.
      set((s) => ({ filter: { ...s.filter, health: s.filter.health === health ? "" : health } }));
    },
    async fetchProxies() {
      const live = sameSession();
      set({ isLoading: true, error: null });
      try {
        const keyword = get().filter.keyword;
        const list = await invoke("get_proxies", { keyword: keyword === "" ? null : keyword, health: null });
        if (live()) set({ list });
      } catch (error) {
        if (live()) set({ error: errorText(error) });
      } finally {
        if (live()) set({ isLoading: false });
      }
    },
    createProxy: (input) => change(() => invoke("create_proxy", input)),
    updateProxy: (pid, input) => change(() => invoke("update_proxy", { pid, ...input })),
    deleteProxy: (pid) => change(() => invoke("delete_proxy", { pid })),
    importProxies: (path) => change(() => invoke("import_proxies", { path })),
    exportProxies: (path) => change(() => invoke("export_proxies", { path }), false),
    async checkProxy(pid) {
      addChecking(pid);
      try {
        await change(() => invoke("check_proxy", { pid }));
      } finally {
        dropChecking(pid);
      }
    },
    async batchCheck() {
      const queue = get()
        .list.map((p) => p.id)
        .filter((id): id is number => id != null);
      if (queue.length === 0) return;
      set({ isChecking: true, error: null });
      const worker = async () => {
        for (let id = queue.shift(); id !== undefined; id = queue.shift()) {
          addChecking(id);
          await invoke("check_proxy", { pid: id }).catch(() => undefined);
          dropChecking(id);
        }
      };
      await Promise.all(Array.from({ length: Math.min(MAX_PARALLEL_CHECKS, queue.length) }, worker));
      await get().fetchProxies();
      set({ isChecking: false });
    },
  };
});

registerSignOutReset("proxies", () => useProxyStore.setState(initialProxyState));
