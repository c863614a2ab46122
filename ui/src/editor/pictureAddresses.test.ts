import { pictureAddresses, replacePictureAddresses } from "./pictureAddresses";

describe("pictures of a Markdown text, code being text", () => {
  test.each([
    ["![a](/p/a.png)", ["/p/a.png"]],
    ['<IMG alt=x src=/p/b.png> <img src="/p/c.png">', ["/p/b.png", "/p/c.png"]],
    ["![a][r] ![r] ![s][]\n\n[r]: /p/r.png\n[s]: </p/s.png>\n[link]: /p/not-a-picture.pdf", ["/p/r.png", "/p/s.png"]],
    ["see `![x](/etc/hostname)` and ``<img src='/etc/passwd'>``", []],
    ["```md\n![logo](/etc/hostname)\n```\n![after](/p/a.png)", ["/p/a.png"]],
    ["~~~~\n![logo](/etc/hostname)\n~~~\nstill code ![x](/etc/x)\n~~~~", []],
    ["```\n![unclosed](/etc/hostname)", []],
    ["text\n\n    ![indented](/etc/hostname)\n\n![after](/p/a.png)", ["/p/a.png"]],
    ["- item\n\n    ![in the item](/p/a.png)", ["/p/a.png"]],
    ["a line\n    ![lazy](/p/a.png)", ["/p/a.png"]],
    ["\\`![not code](/p/a.png)\\`", ["/p/a.png"]],
  ])("%s", (markdown, found) => expect(pictureAddresses(markdown)).toEqual(found));

  test("only pictures outside code are rewritten", () => {
    const text = "`![x](/a.png)` ![x](/a.png)\n\n```\n![x](/a.png)\n```";
    expect(replacePictureAddresses(text, () => "b.png")).toBe("`![x](/a.png)` ![x](b.png)\n\n```\n![x](/a.png)\n```");
  });
});
