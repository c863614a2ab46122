import { describe, expect, it } from "vitest";
import { webhookBody, webhookFormOf } from "./webhook";

describe("webhook form", () => {
  it.each([
    [null, { enabled: false, provider: "dingtalk", url: "", secret: "" }],
    [{ id: 1, enabled: true, provider: "slack", url: "u" }, { enabled: true, provider: "dingtalk", url: "u", secret: "" }],
    [{ enabled: "yes", provider: "telegram", secret: "42" }, { enabled: false, provider: "telegram", url: "", secret: "42" }],
  ])("reads %j leniently", (record, form) => {
    expect(webhookFormOf(record)).toEqual(form);
  });

  it("trims url and secret when saving", () => {
    expect(webhookBody({ enabled: true, provider: "feishu", url: " https://x ", secret: " s " })).toEqual({
      enabled: true,
      provider: "feishu",
      url: "https://x",
      secret: "s",
    });
  });
});
