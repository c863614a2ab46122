import { describe, expect, it } from "vitest";
import type { Account, Platform } from "../../bridge";
import {
  accountCategoryNames,
  isValidManualProxy,
  poolProxyAddress,
  proxyOptionLabel,
  remarkToSave,
  sortToSave,
  statusCounts,
  visibleAccounts,
} from "./rules";

describe("edit rules", () => {
  it.each([
    ["123.6", 0, 124],
    ["12.5", 0, 13],
    ["-5", 3, 0],
    ["100000", 0, 99999],
    ["250000", 0, 99999],
    ["abc", 5, 0],
    ["", 5, 0],
    ["7", 7, null],
    ["0", undefined, null],
    ["7.4", 7, null],
  ])("order %s over %s sends %s", (typed, current, expected) => {
    expect(sortToSave(typed, current)).toBe(expected);
  });

  it.each([
    ["   ", "旧备注", ""],
    ["   ", undefined, null],
    ["  同样 ", "同样", null],
    [" 新 ", "旧", "新"],
    ["x".repeat(250), "", "x".repeat(200)],
    ["😀".repeat(150), "", "😀".repeat(100)],
  ])("remark %j over %j sends %j", (typed, current, expected) => {
    expect(remarkToSave(typed, current)).toBe(expected);
  });
});

describe("proxy addresses", () => {
  it.each([
    [{ scheme: "socks5", host: "h", port: 1080, username: "a b", password: "p@ss:w" }, "socks5://a%20b:p%40ss%3Aw@h:1080"],
    [{ scheme: null, host: "h", port: 8080, username: "u", password: "" }, "http://u@h:8080"],
    [{ scheme: "http", host: "h", port: 8080, username: "", password: "secret" }, "http://h:8080"],
    [{ scheme: "https", host: null, port: null, username: null, password: null }, "https://:"],
    [{ scheme: "http", host: "h", port: 1, username: "名字", password: "!*'()~" }, "http://%E5%90%8D%E5%AD%97:!*'()~@h:1"],
  ])("pool proxy %j", (p, expected) => {
    expect(poolProxyAddress(p as never)).toBe(expected);
  });

  it("never shows the password", () => {
    const label = proxyOptionLabel({ id: 1, scheme: "http", host: "h", port: 1, username: "u", password: "secret", delay: 35 } as never);
    expect(label).toBe("http://u@h:1 (35ms)");
    expect(proxyOptionLabel({ id: 1, host: "h", port: 1, delay: -1 } as never)).toBe("http://h:1");
  });

  it.each([
    ["http://user:pass@127.0.0.1:8080", true],
    ["  socks5://1.2.3.4:1080  ", true],
    ["https://proxy.example:8443", true],
    ["http://proxy.example", false],
    ["http://proxy.example:80", false],
    ["https://proxy.example:443", false],
    ["ftp://proxy.example:21", false],
    ["socks5://h", false],
    ["127.0.0.1:8080", false],
    ["", false],
  ])("manual proxy %j is valid: %s", (text, valid) => {
    expect(isValidManualProxy(text)).toBe(valid);
  });
});

describe("visible accounts", () => {
  const platforms: Platform[] = [
    { id: 1, video: true, article: false },
    { id: 2, video: false, graph_text: true },
  ];
  const list: Account[] = [
    { id: 1, name: "A", sort: 1, platform_id: 1, login: true, proxy_id: 3, categories: [{ id: 9 }] },
    { id: 2, name: "B", platform_id: 2, login: false, proxy_id: 0, fingerprint: 5 },
    { id: 3, name: "C", sort: 1, platform_id: 7, remark: "YouTube 主号" },
    { id: 4, name: "D", sort: 0 },
    { id: 5, name: "E", sort: 2, login: null, categories: [] },
  ];
  const ids = (f: Partial<Parameters<typeof visibleAccounts>[2]>) =>
    visibleAccounts(list, platforms, { status: "all", publish: "all", category: null, search: "", ...f }).map((a) => a.id);

  it("orders by sort, larger first, keeping the daemon's order for equal values", () => {
    expect(ids({})).toEqual([5, 1, 3, 2, 4]);
  });

  it.each([
    [{ status: "online" as const }, [1]],
    [{ status: "offline" as const }, [5, 3, 2, 4]],
    [{ status: "proxied" as const }, [1]],
    [{ status: "fingerprinted" as const }, [2]],
    [{ publish: "video" as const }, [1]],
    [{ publish: "graph_text" as const }, [2]],
    [{ publish: "article" as const }, []],
    [{ category: 9 }, [1]],
    [{ category: "untagged" as const }, [5, 3, 2, 4]],
    [{ search: "  youtube " }, [3]],
    [{ status: "offline" as const, search: "d" }, [4]],
  ])("%j", (f, expected) => {
    expect(ids(f)).toEqual(expected);
  });

  it("counts by status", () => {
    expect(statusCounts(list)).toEqual({ all: 5, online: 1, offline: 4, proxied: 1, fingerprinted: 1 });
  });

  it("lists category names in Chinese collation, nameless ones as 未分类", () => {
    const names = accountCategoryNames([
      { categories: [{ id: 1, name: "微信" }, { id: 2, name: " " }] },
      { categories: [{ id: 3, name: "阿里" }, { id: 1, name: "微信" }] },
    ]);
    expect(names).toEqual(["阿里", "未分类", "微信"].sort(new Intl.Collator("zh-CN").compare));
    expect(names).toHaveLength(3);
  });
});
