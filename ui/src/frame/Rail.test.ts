import { updatePending } from "./Rail";

const c = (over: Partial<{ updateAvailable: boolean; currentVersion: string | null; minAppVersion: string | null }>) => ({
  name: "server",
  updateAvailable: true,
  currentVersion: "1.0.0",
  minAppVersion: null,
  ...over,
});

test.each([
  ["app update available", "update_available", [], true],
  ["app up to date, nothing else", "up_to_date", [], false],
  ["component update, no minimum", undefined, [c({})], true],
  ["component update, minimum met", undefined, [c({ minAppVersion: "2.3.0" })], true],
  ["component update, minimum not met", undefined, [c({ minAppVersion: "2.10.0" })], false],
  ["component update, current version unknown", undefined, [c({ currentVersion: null })], false],
  ["no component update", undefined, [c({ updateAvailable: false })], false],
])("%s", (_name, status, components, pending) => {
  expect(updatePending(status, components, "2.3.2")).toBe(pending);
});
