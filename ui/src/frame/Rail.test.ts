import type { ComponentStatus } from "../bridge";
import { updatePending } from "./Rail";

const c = (over: Partial<ComponentStatus>): ComponentStatus => ({
  name: "quorvane_server",
  current_version: "2.3.7",
  latest_version: "2.3.8",
  update_available: true,
  min_app_satisfied: true,
  notes: null,
  error: null,
  ...over,
});

test.each([
  ["app update available", "update_available", [], true],
  ["app up to date, nothing else", "up_to_date", [], false],
  ["component update", undefined, [c({})], true],
  ["component update the application is too old for", undefined, [c({ min_app_satisfied: false })], false],
  ["component update, current version unknown", undefined, [c({ current_version: null })], false],
  ["no component update", undefined, [c({ update_available: false })], false],
  ["one of two components", "up_to_date", [c({ update_available: false }), c({ name: "quorvane_kb" })], true],
])("%s", (_name, status, components, pending) => {
  expect(updatePending(status, components as ComponentStatus[])).toBe(pending);
});
