import { render, screen } from "@testing-library/react";
import { loadWindowView, WindowRoot } from "./WindowRoot";
import MainApp from "./MainApp";
import ArticleEditorWindow from "./article/ArticleEditorWindow";
import { signedOutMainWindow } from "../test/mainWindow";

beforeEach(() => signedOutMainWindow());

describe("the window's view loaded before the first render", () => {
  test("is drawn by the first commit, with no empty screen before it", () => {
    const View = () => <p>first screen</p>;
    render(<WindowRoot path="/" View={View} />);
    expect(screen.getByText("first screen")).toBeTruthy();
  });

  test.each([
    ["/", MainApp],
    ["/article-editor/7", ArticleEditorWindow],
  ])("for %s is the view the address picks", async (path, expected) => {
    expect(await loadWindowView(path)).toBe(expected);
  });
});
