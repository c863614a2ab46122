import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { vi } from "vitest";
import { ThumbPicker } from "./ThumbPicker";

// A host that adds picked candidates, as the save-article window does.
function Host({ initial, candidates, onAi }: { initial: string[]; candidates?: string[]; onAi?: () => void }) {
  const [covers, setCovers] = useState(initial);
  return (
    <ThumbPicker
      covers={covers}
      candidates={candidates}
      onPickLocal={() => undefined}
      onRemove={(i) => setCovers((c) => c.filter((_, j) => j !== i))}
      onPickCandidate={(src) => setCovers((c) => [...c, src])}
      onAiGenerate={onAi}
    />
  );
}

describe("cover picker", () => {
  test("article images not yet covers are offered; the panel closes when the third cover is picked", () => {
    render(<Host initial={["https://x/a.png"]} candidates={["https://x/a.png", "https://x/b.png", "https://x/c.png"]} />);
    fireEvent.click(screen.getByRole("button", { name: "从文章图片选择" }));
    const panel = screen.getByRole("group", { name: "文章图片" });
    expect(panel.textContent).toContain("点击选择（最多 3 张）");
    expect(panel.querySelectorAll("img")).toHaveLength(2);
    fireEvent.click(panel.querySelectorAll("button")[0]);
    expect(screen.getByText("主图")).toBeTruthy();
    expect(screen.getByRole("group", { name: "文章图片" }).querySelectorAll("img")).toHaveLength(1);
    fireEvent.click(screen.getByRole("group", { name: "文章图片" }).querySelector("button")!);
    expect(screen.queryByRole("group", { name: "文章图片" })).toBeNull();
    // At the limit nothing can be added.
    for (const name of ["从本地选择", "从文章图片选择", "AI 生成封面"]) expect(screen.queryByRole("button", { name })).toBeNull();
  });

  test("a click on a cover removes it, bringing the ways to add back; the AI action only when given", () => {
    const onAi = vi.fn();
    render(<Host initial={["/a.png", "/b.png", "/c.png"]} onAi={onAi} />);
    expect(screen.queryByRole("button", { name: "从本地选择" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "移除封面 2" }));
    fireEvent.click(screen.getByRole("button", { name: "AI 生成封面" }));
    expect(onAi).toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "从文章图片选择" })).toBeNull();
    expect(document.querySelectorAll("img")[1].getAttribute("src")).toBe(`asset://localhost/${encodeURIComponent("/c.png")}`);
  });
});
