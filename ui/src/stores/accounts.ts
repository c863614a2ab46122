import { create } from "zustand";
import { errorText, invoke, type Account } from "../bridge";
import { registerSignOutReset, sameSession } from "./resets";

export const OAUTH_POLLS = 300;
export const OAUTH_POLL_MS = 1000;

// A failure the OAuth flow raises itself; it reads "Error: <text>" wherever it is shown.
class FlowFailure extends Error {}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export type LoginArgs = { platformId: number; proxy?: string } | { platformId: number; aid: number };

interface AccountState {
  list: Account[];
  isLoading: boolean;
  error: string | null;
  fetchAccounts(): Promise<void>;
  loginAccount(args: LoginArgs): Promise<void>;
  oauthLogin(platType: string, proxy?: string): Promise<void>;
  openManager(ids: number[]): Promise<boolean>;
  deleteAccount(aid: number): Promise<void>;
  bindProxy(aid: number, proxyId: number): Promise<void>;
  unbindProxy(aid: number): Promise<void>;
  setSort(aid: number, sort: number): Promise<void>;
  setRemark(aid: number, remark: string): Promise<void>;
  clearError(): void;
}

export const initialAccountState = { list: [] as Account[], isLoading: false, error: null as string | null };

export const useAccountStore = create<AccountState>()((set, get) => {
  // A change then reads the list again; its failure stays in `error` for the page's banner.
  const change = async (run: () => Promise<unknown>) => {
    try {
      await run();
      await get().fetchAccounts();
    } catch (error) {
      set({ error: errorText(error) });
    }
  };
  return {
    ...initialAccountState,
    async fetchAccounts() {
      const live = sameSession();
      set({ isLoading: true, error: null });
      try {
        const list = await invoke("get_accounts");
        if (live()) set({ list: Array.isArray(list) ? list : [], isLoading: false });
      } catch (error) {
        if (live()) set({ error: errorText(error), isLoading: false });
      }
    },
    loginAccount: (args) => change(() => invoke("login_account", args)),
    async oauthLogin(platType, proxy) {
      set({ error: null });
      try {
        await invoke(platType === "youtube" ? "youtube_auth_url" : "x_auth_url", proxy ? { proxy } : {});
        for (let poll = 1; ; poll++) {
          const res = await invoke("oauth_auth_res");
          if (!res.authing) {
            if (res.error) throw new FlowFailure(res.error);
            await get().fetchAccounts();
            return;
          }
          if (poll >= OAUTH_POLLS) throw new FlowFailure("授权超时，请重试");
          await sleep(OAUTH_POLL_MS);
        }
      } catch (error) {
        const text = error instanceof FlowFailure ? String(error) : errorText(error);
        set({ error: text });
        throw text;
      }
    },
    async openManager(ids) {
      if (ids.length === 0) return false;
      set({ error: null });
      try {
        await invoke("open_account_manager", { aids: ids });
        return true;
      } catch (error) {
        set({ error: errorText(error) });
        return false;
      }
    },
    deleteAccount: (aid) => change(() => invoke("delete_account", { aid })),
    bindProxy: (aid, proxyId) => change(() => invoke("bind_proxy", { accountId: aid, proxyId })),
    unbindProxy: (aid) => change(() => invoke("unbind_proxy", { aid })),
    setSort: (aid, sort) => change(() => invoke("set_account_sort", { aid, sort })),
    setRemark: (aid, remark) => change(() => invoke("set_account_remark", { aid, remark })),
    clearError: () => set({ error: null }),
  };
});

registerSignOutReset("accounts", () => useAccountStore.setState(initialAccountState));
