import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { mockBridge } from "../../bridge";
import StudioGuidePage from "./StudioGuidePage";

function Where() {
  return <output aria-label="地址">{useLocation().pathname}</output>;
}

test("the studio says where the AI writing tools are and leads there, writing into the article editor", async () => {
  mockBridge.handleAll({ open_article_editor: () => null });
  render(
    <MemoryRouter initialEntries={["/kb/studio"]}>
      <Routes>
        <Route path="/kb/studio" element={<StudioGuidePage />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
  expect(screen.queryByText("尚未实现")).toBeNull();
  const links = screen.getAllByRole("link").map((a) => [a.textContent, a.getAttribute("href")]);
  expect(links).toEqual([
    ["管理知识库", "/kb"],
    ["查看使用统计", "/kb/stats"],
    ["配置 AI 服务", "/settings/llm"],
  ]);
  // The place to write is the window that saves, as 创作 → 文章 opens it; the page stays.
  fireEvent.click(screen.getByRole("button", { name: "打开编辑器" }));
  await waitFor(() => expect(mockBridge.callsOf("open_article_editor")).toEqual([{}]));
  expect(screen.getByRole("region", { name: "创作助手" }).textContent).toContain("创作助手");
  fireEvent.click(screen.getByRole("link", { name: "配置 AI 服务" }));
  expect(screen.getByRole("status", { name: "地址" }).textContent).toBe("/settings/llm");
});
