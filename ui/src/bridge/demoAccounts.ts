import type { Account, Category, Platform, PlatSet } from "./commands";
import type { MockBridge } from "./mock";

const svg = (colour: string, letter: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24" rx="5" fill="${colour}"/>` +
  `<text x="12" y="16" font-size="11" text-anchor="middle" fill="#fff">${letter}</text></svg>`;

// What the rest of the demo world reads of the accounts side.
export interface DemoAccounts {
  accounts(): Account[];
  platforms(): Platform[];
}

// The accounts side of the demo world: platforms, two accounts, a category and one set.
export function installAccountsDemo(bridge: MockBridge): DemoAccounts {
  const platforms: Platform[] = [
    { id: 1, name: "微信公众号", plat_type: "wechat", icon: svg("#07c160", "微"), status: 2, article: true, graph_text: true, video: false },
    { id: 2, name: "知乎", plat_type: "zhihu", icon: svg("#0066ff", "知"), status: 2, article: true, graph_text: true, video: true },
    { id: 4, name: "抖音", plat_type: "douyin", icon: svg("#161823", "抖"), status: 2, article: false, graph_text: true, video: true },
    { id: 7, name: "CSDN", plat_type: "csdn", icon: svg("#fc5531", "C"), status: 1, article: true, graph_text: false, video: false },
  ];
  let categories: Category[] = [{ id: 1, name: "主力账号", description: "日常发布使用", account_count: 1 }];
  let accounts: Account[] = [
    { id: 1, name: "技术小站", login: true, platform_id: 1, sort: 10, host: "mp.wechat.example", created_at: "2024-06-01T10:00:00Z", remark: "公众号主号", categories: [categories[0]] },
    { id: 2, name: "知乎写作者", login: false, platform_id: 2, sort: 0, created_at: "2024-06-02T10:00:00Z", categories: [] },
  ].map((a) => ({ ...a, platform_name: platforms.find((p) => p.id === a.platform_id)?.name, platform_icon: platforms.find((p) => p.id === a.platform_id)?.icon, plat_type: platforms.find((p) => p.id === a.platform_id)?.plat_type }));
  let sets: PlatSet[] = [{ id: 1, name: "默认配置", default: true, enable: true, platform_id: 1, setting: { common: { author: "技术小站", leave: true } } }];
  let next = 10;
  const counted = () => categories.map((c) => ({ ...c, account_count: accounts.filter((a) => a.categories?.some((x) => x.id === c.id)).length }));
  const change = (fn: () => void) => {
    fn();
    return null;
  };

  bridge.handleAll({
    get_platforms: () => platforms,
    get_accounts: () => accounts,
    login_account: (a) =>
      change(() => {
        if (a.aid != null) accounts = accounts.map((x) => (x.id === a.aid ? { ...x, login: true } : x));
        else {
          const p = platforms.find((x) => x.id === a.platformId);
          accounts = [...accounts, { id: next, name: `${p?.name ?? ""}账号${next++}`, login: true, platform_id: p?.id, platform_name: p?.name, platform_icon: p?.icon, plat_type: p?.plat_type, sort: 0, categories: [] }];
        }
      }),
    open_account_manager: () => null,
    delete_account: (a) => change(() => (accounts = accounts.filter((x) => x.id !== a.aid))),
    set_account_fingerprint: (a) =>
      change(() => {
        const flags = a.flags as Record<string, unknown>;
        const empty = Object.keys(flags ?? {}).length === 0;
        accounts = accounts.map((x) => (x.id === a.aid ? { ...x, flags: empty ? null : JSON.stringify(flags), fingerprint: empty ? null : Number(flags.fingerprint) || null } : x));
      }),
    set_account_remark: (a) => change(() => (accounts = accounts.map((x) => (x.id === a.aid ? { ...x, remark: a.remark as string } : x)))),
    set_account_sort: (a) => change(() => (accounts = accounts.map((x) => (x.id === a.aid ? { ...x, sort: a.sort as number } : x)))),
    bind_proxy: (a) => change(() => (accounts = accounts.map((x) => (x.id === a.accountId ? { ...x, proxy_id: a.proxyId as number } : x)))),
    unbind_proxy: (a) => change(() => (accounts = accounts.map((x) => (x.id === a.aid ? { ...x, proxy_id: null } : x)))),
    x_auth_url: () => null,
    youtube_auth_url: () => null,
    oauth_auth_res: () => ({ authing: false, error: "" }),
    get_categories: () => counted(),
    create_category: (a) => {
      const c = { id: next++, name: a.name as string, description: a.description as string };
      categories = [...categories, c];
      return c;
    },
    update_category: (a) => {
      categories = categories.map((c) => (c.id === a.cid ? { ...c, name: a.name as string, description: a.description as string } : c));
      return categories.find((c) => c.id === a.cid);
    },
    delete_category: (a) => change(() => (categories = categories.filter((c) => c.id !== a.cid))),
    set_account_categories: (a) =>
      change(() => (accounts = accounts.map((x) => (x.id === a.aid ? { ...x, categories: categories.filter((c) => (a.cids as number[]).includes(c.id!)) } : x)))),
    add_accounts_to_category: (a) => {
      const c = categories.find((x) => x.id === a.cid)!;
      let added = 0;
      accounts = accounts.map((x) => {
        if (!(a.aids as number[]).includes(x.id!) || x.categories?.some((y) => y.id === c.id)) return x;
        added++;
        return { ...x, categories: [...(x.categories ?? []), c] };
      });
      const total = (a.aids as number[]).length;
      return { total, added, skipped: total - added };
    },
    delete_accounts_in_category: (a) => {
      const before = accounts.length;
      accounts = accounts.filter((x) => !(a.aids as number[]).includes(x.id!));
      return { total: (a.aids as number[]).length, deleted: before - accounts.length };
    },
    get_plat_sets: (a) => sets.filter((s) => s.platform_id === a.platformId),
    create_plat_set: (a) =>
      change(() => {
        const first = !sets.some((s) => s.platform_id === a.platformId);
        sets = [...sets, { id: next++, name: a.name as string, description: a.description as string, platform_id: a.platformId as number, setting: a.setting ?? null, default: first, enable: true }];
      }),
    update_plat_set: (a) =>
      change(() => (sets = sets.map((s) => (s.id === a.id ? { ...s, name: a.name as string, description: a.description as string, ...(a.setting === undefined ? {} : { setting: a.setting }) } : s)))),
    delete_plat_set: (a) => change(() => (sets = sets.filter((s) => s.id !== a.id))),
    toggle_plat_set_enable: (a) => change(() => (sets = sets.map((s) => (s.id === a.id ? { ...s, enable: s.enable === false } : s)))),
    set_plat_set_default: (a) =>
      change(() => {
        const target = sets.find((s) => s.id === a.id);
        sets = sets.map((s) => (s.platform_id === target?.platform_id ? { ...s, default: s.id === a.id } : s));
      }),
  });
  return { accounts: () => accounts, platforms: () => platforms };
}
