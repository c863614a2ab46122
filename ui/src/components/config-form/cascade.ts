import type { CascadingOption } from "../../settings-schema";

export interface CascadeLevel {
  options: CascadingOption[];
  selected: string; // "" when nothing is chosen at this level
}

// The chain of drop-downs for a stored path. Segments are matched against the labels of their
// level (the longest fitting label first), so a label that itself holds "/" reads back whole.
export function cascadeLevels(tree: CascadingOption[], stored: unknown): CascadeLevel[] {
  let rest = typeof stored === "string" ? stored : stored == null ? "" : String(stored);
  if (rest === "") return [{ options: tree, selected: "" }];
  const levels: CascadeLevel[] = [];
  let options = tree;
  for (;;) {
    const match = options
      .filter((o) => rest === o.label || rest.startsWith(o.label + "/"))
      .sort((a, b) => b.label.length - a.label.length)[0];
    const segment = match ? match.label : rest.split("/")[0];
    levels.push({ options, selected: segment });
    rest = rest.length > segment.length ? rest.slice(segment.length + 1) : "";
    if (!match?.children?.length) return levels;
    options = match.children;
    if (rest === "") {
      levels.push({ options, selected: "" });
      return levels;
    }
  }
}

// The stored path after choosing `label` at `level`: the choices above it, then `label`.
export function chooseCascade(levels: CascadeLevel[], level: number, label: string): string {
  const kept = levels
    .slice(0, level)
    .map((l) => l.selected)
    .filter((s) => s !== "");
  return [...kept, label].join("/");
}
