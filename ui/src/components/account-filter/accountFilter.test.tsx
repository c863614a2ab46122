import { render } from "@testing-library/react";
import { fireEvent } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { PlatformIcon, categoryColor, filterByContentType, matchesAccountQuery } from ".";

describe("account filter", () => {
  it.each([
    [0, "rose"],
    [8, "rose"],
    [3, "amber"],
    [11, "amber"],
    [7, "teal"],
    [null, "muted"],
    [undefined, "muted"],
  ])("category %s is %s", (id, name) => {
    expect(categoryColor(id).name).toBe(name);
  });

  const platforms = [{ id: 1, graph_text: true }, { id: 2, graph_text: false, video: true }, { graph_text: true }];
  const accounts = [{ platform_id: 1 }, { platform_id: 2 }, { platform_id: 3 }, { platform_id: null }];
  it.each([
    ["graphText", [accounts[0]]],
    ["video", [accounts[1]]],
    ["article", []],
    [undefined, accounts],
    ["other", accounts],
  ])("content type %s", (type, expected) => {
    expect(filterByContentType(accounts, platforms, type)).toEqual(expected);
  });

  it.each([
    [" YouTube ", { plat_type: "youtube" }, true],
    ["   ", {}, true],
    ["主号", { remark: "公众号主号" }, true],
    ["知乎", { platform_name: "知乎" }, true],
    ["x", { name: null, remark: null }, false],
  ])("query %j", (q, account, expected) => {
    expect(matchesAccountQuery(account, q)).toBe(expected);
  });

  it("draws SVG markup as an image, never as markup", () => {
    const markup = ' \n<SVG xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></SVG>';
    const { container } = render(<PlatformIcon icon={markup} />);
    expect(container.querySelector("svg, script")).toBeNull();
    const img = container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(markup)}`);
  });

  it("hides an image address that fails to load", () => {
    const { container } = render(<PlatformIcon icon="https://example.invalid/i.png" />);
    const img = container.querySelector("img")!;
    expect(img.getAttribute("alt")).toBe("");
    fireEvent.error(img);
    expect(container.querySelector("img")).toBeNull();
  });
});
