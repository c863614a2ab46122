import { expect, it } from "vitest";
import { errorText } from ".";

it.each([
  ["daemon refused", "daemon refused"],
  [new Error("boom"), "boom"],
  [{ code: 4001, message: "知识库不存在" }, "知识库不存在"],
  [{ code: 4001 }, "[object Object]"],
  [null, "null"],
])("%j reads as %j", (error, text) => {
  expect(errorText(error)).toBe(text);
});
