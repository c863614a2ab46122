import { create } from "zustand";
import { z } from "zod";
import { errorText, invoke, type UserInfo } from "../bridge";
import { emitEvent, listenEvent } from "../events";
import { runSignOutResets } from "./resets";

export const MIN_SPLASH_MS = 400;

const userSchema = z.object({
  id: z.number(),
  created_at: z.string(),
  updated_at: z.string(),
  name: z.string(),
  avatar: z.string(),
  open_id: z.string(),
  secure: z.object({ openID: z.string(), logged: z.boolean() }),
});

const authReplySchema = z.object({
  success: z.boolean(),
  message: z.string().nullish(),
  user: userSchema.nullish(),
});

const serverStatusSchema = z.object({
  logged_in: z.boolean(),
  port: z.number().nullable(),
  chrome: z.string().nullish(),
  edge: z.string().nullish(),
});

function checked<T>(schema: z.ZodType<T>, value: unknown, what: string): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw `${what} 返回数据格式错误`;
  return parsed.data;
}

export const authApi = {
  async verifyCode(code: string) {
    return checked(authReplySchema, await invoke("verify_code", { code: code.trim() }), "verify_code");
  },
  async getUserInfo(): Promise<UserInfo | null> {
    return checked(userSchema.nullable(), await invoke("get_user_info"), "get_user_info");
  },
  async refreshUserInfo(): Promise<UserInfo | null> {
    return checked(userSchema.nullable(), await invoke("refresh_user_info"), "refresh_user_info");
  },
  clearAuthState: () => invoke("clear_auth_state"),
  async updateProfile(name: string | null, avatar: string | null): Promise<UserInfo> {
    return checked(userSchema, await invoke("update_profile", { name, avatar }), "update_profile");
  },
  async getServerStatus() {
    return checked(serverStatusSchema, await invoke("get_server_status"), "get_server_status");
  },
};

interface AuthState {
  isLoggedIn: boolean;
  isInitializing: boolean;
  // The sign-in state has been read; the splash may still be up for its minimum time.
  stateKnown: boolean;
  isLoading: boolean;
  error: string | null;
  user: UserInfo | null;
  // The daemon ended by itself and may be started again from the login page.
  daemonRestartOffered: boolean;
  daemonRestarting: boolean;
  initFromDaemon(): Promise<void>;
  restartDaemon(): Promise<void>;
  login(code: string): Promise<boolean>;
  logout(): Promise<void>;
  clearError(): void;
  updateProfile(name: string | null, avatarPath: string | null): Promise<boolean>;
}

const initialAuth = {
  isLoggedIn: false,
  isInitializing: true,
  stateKnown: false,
  isLoading: false,
  error: null,
  user: null,
  daemonRestartOffered: false,
  daemonRestarting: false,
};

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

let started = false;

export const useAuthStore = create<AuthState>()((set, get) => {
  const loadUser = () =>
    authApi.getUserInfo().then(
      (user) => set({ user }),
      () => undefined,
    );
  return {
    ...initialAuth,
    async initFromDaemon() {
      if (started) return;
      started = true;
      listenEvent("daemon:state-changed", (s) => {
        if (s.logged_in) {
          // A daemon that reports a sign-in runs again.
          if (get().daemonRestartOffered) set({ daemonRestartOffered: false, error: null });
          if (get().isLoggedIn) {
            set({ isInitializing: false, stateKnown: true });
          } else {
            set({ isLoggedIn: true, isInitializing: false, stateKnown: true });
            void loadUser();
          }
          return;
        }
        const wasLoggedIn = get().isLoggedIn;
        set({ isLoggedIn: false, user: null, isInitializing: false, stateKnown: true });
        if (wasLoggedIn) {
          emitEvent("app:logout").catch(() => undefined);
          runSignOutResets();
        }
      });
      listenEvent("daemon:error", (e) =>
        set({
          error: e.message,
          isInitializing: false,
          ...(e.restartable === undefined ? {} : { daemonRestartOffered: e.restartable }),
        }),
      );

      const began = Date.now();
      try {
        const status = await authApi.getServerStatus();
        // A state event that came first is newer than this snapshot.
        if (status.logged_in && !get().stateKnown) {
          set({ isLoggedIn: true, stateKnown: true });
          await loadUser();
        }
      } catch {
        // Signed out is the safe assumption; the daemon's state events correct it.
      }
      if (!get().stateKnown) set({ stateKnown: true });
      const left = MIN_SPLASH_MS - (Date.now() - began);
      if (left > 0) await sleep(left);
      set({ isInitializing: false });
    },
    async login(code) {
      set({ isLoading: true, error: null });
      try {
        const reply = await authApi.verifyCode(code);
        if (reply.success) {
          set({ isLoggedIn: true, user: reply.user ?? null, isLoading: false });
          return true;
        }
        set({ error: reply.message || "登录失败", isLoading: false });
        return false;
      } catch (error) {
        set({ error: errorText(error), isLoading: false });
        return false;
      }
    },
    async logout() {
      await emitEvent("app:logout").catch(() => undefined);
      await authApi.clearAuthState().catch(() => undefined);
      set({ isLoggedIn: false, user: null, error: null });
      runSignOutResets();
    },
    async restartDaemon() {
      if (get().daemonRestarting) return;
      set({ daemonRestarting: true, error: null });
      try {
        await invoke("restart_sidecar", { sidecar: "quorvane_server" });
        set({ daemonRestarting: false, daemonRestartOffered: false });
      } catch (error) {
        set({ daemonRestarting: false, error: errorText(error) });
      }
    },
    clearError() {
      set({ error: null });
    },
    async updateProfile(name, avatarPath) {
      set({ isLoading: true, error: null });
      try {
        const user = await authApi.updateProfile(name, avatarPath);
        set({ user, isLoading: false });
        return true;
      } catch (error) {
        set({ error: errorText(error), isLoading: false });
        return false;
      }
    },
  };
});

// Tests start every case from a fresh store.
export function resetAuthStore(): void {
  started = false;
  useAuthStore.setState(initialAuth);
}
