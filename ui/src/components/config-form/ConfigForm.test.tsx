import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { ConfigForm } from ".";
import type { PlatSetSetting } from "../../settings-schema";
import { cascadeLevels, chooseCascade } from "./cascade";
import { SINA_VIDEO_CATEGORIES } from "../../settings-schema/categoryLists";
import { PLATFORM_SETTING_SCHEMAS } from "../../settings-schema";

// A caller that keeps the setting, as the set page and the publish window do.
function Host({ platType, initial, contentType, seen }: { platType: string; initial: PlatSetSetting; contentType?: string; seen(v: PlatSetSetting): void }) {
  const [value, setValue] = useState(initial);
  return (
    <ConfigForm
      platType={platType}
      value={value}
      contentType={contentType}
      onChange={(v) => {
        seen(v);
        setValue(v);
      }}
    />
  );
}

const selects = (name: string) => screen.getAllByRole("combobox").filter((s) => s.getAttribute("aria-label")?.startsWith(name));

describe("ConfigForm", () => {
  it("shows panels with their counts, booleans last, and defaults until edited", () => {
    const onChange = vi.fn();
    render(<ConfigForm platType="wechat" value={{}} onChange={onChange} />);
    const panel = screen.getByRole("region", { name: "通用" });
    expect(within(panel).getByText("8 项")).toBeTruthy();
    const labels = [...panel.querySelectorAll("label")].map((l) => l.textContent);
    expect(labels.slice(-3)).toEqual(["开启留言", "声明原创", "允许快捷转载"]);
    expect((screen.getByRole("combobox", { name: "创作来源" }) as HTMLSelectElement).value).toBe("7");
    expect(screen.getByRole("switch", { name: "开启留言" }).getAttribute("aria-checked")).toBe("true");
    expect(onChange).not.toHaveBeenCalled();
  });

  it("says so when no section has fields", () => {
    render(<ConfigForm platType="bilibili" value={{}} onChange={() => undefined} contentType="graphText" />);
    expect(screen.getByText("此平台暂无配置字段")).toBeTruthy();
  });

  it("marks required fields and stores a select's value with its type", () => {
    const seen = vi.fn();
    render(<Host platType="douyin" initial={{ common: { other: "kept" } }} seen={seen} />);
    expect(screen.getByText("自主声明").querySelector("span")?.textContent).toBe("*");
    const source = screen.getByRole("combobox", { name: "自主声明" }) as HTMLSelectElement;
    expect(source.value).toBe(""); // the default 0 is no option
    fireEvent.change(source, { target: { value: "3" } });
    expect(seen).toHaveBeenLastCalledWith({ common: { other: "kept", source: 3 } });
    render(<Host platType="youtube" initial={{}} seen={seen} />);
    fireEvent.change(screen.getByRole("combobox", { name: "视频类别" }), { target: { value: "10" } });
    expect(seen).toHaveBeenLastCalledWith({ video: { categoryId: "10" } });
  });

  it("edits one section without touching the same key elsewhere", () => {
    const seen = vi.fn();
    const initial = { common: { source: 2 }, video: { source: 1 } };
    render(<Host platType="sina" initial={initial} seen={seen} />);
    const video = screen.getByRole("region", { name: "视频" });
    fireEvent.change(within(video).getByRole("combobox", { name: "内容声明" }), { target: { value: "4" } });
    expect(seen).toHaveBeenLastCalledWith({ common: { source: 2 }, video: { source: 4 } });
    expect(initial.video.source).toBe(1);
  });

  it("clears a number by removing its key", () => {
    const seen = vi.fn();
    render(<Host platType="other" initial={{ common: { timeout: 5 } }} seen={seen} />);
    const input = screen.getByRole("spinbutton", { name: "超时时间(秒)" });
    fireEvent.change(input, { target: { value: "12" } });
    expect(seen).toHaveBeenLastCalledWith({ common: { timeout: 12 } });
    fireEvent.change(input, { target: { value: "" } });
    expect(seen).toHaveBeenLastCalledWith({ common: {} });
    expect((input as HTMLInputElement).value).toBe("30"); // the default shows again
  });

  it("walks a cascading choice level by level", () => {
    const seen = vi.fn();
    render(<Host platType="acfun" initial={{ article: { classify: "动漫/漫画文学" } }} seen={seen} contentType="article" />);
    expect(selects("文章分区").map((s) => (s as HTMLSelectElement).value)).toEqual(["动漫", "漫画文学"]);
    fireEvent.change(selects("文章分区")[0], { target: { value: "生活" } });
    expect(seen).toHaveBeenLastCalledWith({ article: { classify: "生活" } });
    const after = selects("文章分区") as HTMLSelectElement[];
    expect(after.map((s) => s.value)).toEqual(["生活", ""]);
    expect(after[1].options[0].textContent).toBe("子分类");
    fireEvent.change(after[1], { target: { value: "吐槽" } });
    expect(seen).toHaveBeenLastCalledWith({ article: { classify: "生活/吐槽" } });
  });
});

describe("cascade levels", () => {
  const acfun = PLATFORM_SETTING_SCHEMAS.acfun.find((s) => s.key === "video")!.fields[0].cascadingOptions!;
  it.each([
    ["nothing stored", undefined, [""]],
    ["a first level with children", "动画", ["动画", ""]],
    ["a whole path", "动画/特摄", ["动画", "特摄"]],
    ["an unknown first segment", "未知/特摄", ["未知"]],
    ["an unknown second segment", "动画/未知", ["动画", "未知"]],
  ])("%s", (_, stored, expected) => {
    expect(cascadeLevels(acfun, stored).map((l) => l.selected)).toEqual(expected);
  });

  it("reads a label holding the separator back whole and cuts deeper choices", () => {
    const levels = cascadeLevels(SINA_VIDEO_CATEGORIES, "生活/校园/青春");
    expect(levels.map((l) => l.selected)).toEqual(["生活", "校园/青春"]);
    expect(chooseCascade(levels, 0, "VLOG")).toBe("VLOG");
    expect(chooseCascade(levels, 1, "园艺")).toBe("生活/园艺");
  });
});
