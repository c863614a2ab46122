import { render } from "@testing-library/react";
import { parseNotes, ReleaseNotes } from "./notes";

test("notes lines become a heading, items and paragraphs; nothing is read as HTML", () => {
  const notes = "## 新功能\n- 更快的发布\n* 更稳的同步\n\n修复若干问题\n##无空格";
  expect(parseNotes(notes)).toEqual([
    { kind: "heading", text: "新功能" },
    { kind: "item", text: "更快的发布" },
    { kind: "item", text: "更稳的同步" },
    { kind: "paragraph", text: "修复若干问题" },
    { kind: "paragraph", text: "##无空格" },
  ]);
  const { container } = render(<ReleaseNotes notes={"## <b>x</b>\n<img src=x onerror=alert(1)>"} />);
  expect(container.querySelector("img")).toBeNull();
  expect(container.querySelector("h4")?.textContent).toBe("<b>x</b>");
  expect(container.querySelectorAll("li")).toHaveLength(0);
});
