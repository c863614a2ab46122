import { act, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { mockBridge, type Article } from "../bridge";
import { Rail } from "../frame/Rail";
import ContentArticlesPage from "../pages/content/ContentArticlesPage";
import ProfilePage from "../pages/profile/ProfilePage";
import { useArticleStore } from "./articles";
import { useAuthStore } from "./auth";
import { daemonImage, isDaemonAddress, rememberDaemonPort, resetDaemonPortForTests, useDaemonPortStore, withDaemonPort } from "./daemonPort";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("daemon image addresses", () => {
  test.each([
    ["http://127.0.0.1:41000/files/avatar-1.png", "http://127.0.0.1:52000/files/avatar-1.png"],
    ["http://127.0.0.1:41000/files/a.png?x=1#y", "http://127.0.0.1:52000/files/a.png?x=1#y"],
    // Other local servers: the image host's upload server, anything not under the daemon's file path.
    ["http://127.0.0.1:36677/upload", "http://127.0.0.1:36677/upload"],
    ["http://127.0.0.1:36677/images/a.png", "http://127.0.0.1:36677/images/a.png"],
    ["http://127.0.0.1:8080/img/a.png", "http://127.0.0.1:8080/img/a.png"],
    ["http://127.0.0.1:41000", "http://127.0.0.1:41000"],
    ["http://127.0.0.1:41000/filesx/a.png", "http://127.0.0.1:41000/filesx/a.png"],
    ["https://127.0.0.1:41000/files/a.png", "https://127.0.0.1:41000/files/a.png"],
    ["http://127.0.0.10:41000/files/a.png", "http://127.0.0.10:41000/files/a.png"],
    ["http://localhost:41000/files/a.png", "http://localhost:41000/files/a.png"],
    ["http://127.0.0.1:41000abc/files/a.png", "http://127.0.0.1:41000abc/files/a.png"],
    ["https://cdn.example/a.png?u=http://127.0.0.1:41000/", "https://cdn.example/a.png?u=http://127.0.0.1:41000/"],
  ])("%s on port 52000", (from, to) => expect(withDaemonPort(from, 52000)).toBe(to));

  test("an address on a port the daemon had in an earlier run moves whatever its path; other ports stay", () => {
    rememberDaemonPort(41000);
    rememberDaemonPort(52000);
    expect(withDaemonPort("http://127.0.0.1:41000/pix/a.png", 52000)).toBe("http://127.0.0.1:52000/pix/a.png");
    expect(withDaemonPort("http://127.0.0.1:36677/pix/a.png", 52000)).toBe("http://127.0.0.1:36677/pix/a.png");
  });

  test("the ports the daemon reports are remembered for the next run", async () => {
    mockBridge.handle("get_server_status", () => ({ logged_in: true, port: 41000, chrome: null, edge: null }));
    useDaemonPortStore.getState().follow();
    await flush();
    act(() => mockBridge.emit("daemon:state-changed", { logged_in: true, port: 43000 }));
    // The next start: the store begins again, the remembered ports stay.
    useDaemonPortStore.setState({ port: null });
    expect(withDaemonPort("http://127.0.0.1:41000/pix/a.png", 52000)).toBe("http://127.0.0.1:52000/pix/a.png");
    expect(withDaemonPort("http://127.0.0.1:43000/pix/a.png", 52000)).toBe("http://127.0.0.1:52000/pix/a.png");
  });

  test("a port another window remembers counts here too, though this window read the ports already", () => {
    rememberDaemonPort(41000);
    expect(isDaemonAddress("http://127.0.0.1:43000/pix/a.png")).toBe(false);
    // Another window of the application writes the shared storage; the browser tells this one.
    const before = localStorage.getItem("quorvane-daemon-ports");
    localStorage.setItem("quorvane-daemon-ports", JSON.stringify([41000, 43000]));
    window.dispatchEvent(new StorageEvent("storage", { key: "quorvane-daemon-ports", oldValue: before, storageArea: localStorage }));
    expect(isDaemonAddress("http://127.0.0.1:43000/pix/a.png")).toBe(true);
  });

  test("without a known port, and for local files and data, the address is kept or goes through the asset scheme", () => {
    expect(withDaemonPort("http://127.0.0.1:41000/files/a.png", null)).toBe("http://127.0.0.1:41000/files/a.png");
    expect(daemonImage("/home/u/a b.png", 52000)).toBe("asset://localhost/%2Fhome%2Fu%2Fa%20b.png");
    expect(daemonImage("data:image/png;base64,AA", 52000)).toBe("data:image/png;base64,AA");
    expect(daemonImage("", 52000)).toBeNull();
    expect(daemonImage(null, 52000)).toBeNull();
  });
});

// A daemon that stored its addresses on port 41000 and now runs on 52000.
const OLD = "http://127.0.0.1:41000/files";
const user = {
  id: 1,
  created_at: "2024-05-03T12:00:00",
  updated_at: "",
  name: "ann",
  avatar: `${OLD}/avatar-1.png`,
  open_id: "o",
  secure: { openID: "o", logged: true },
};

function restartedDaemon() {
  mockBridge.handle("get_server_status", () => ({ logged_in: true, port: 52000, chrome: null, edge: null }));
  useAuthStore.setState({ isLoggedIn: true, user });
}

describe("images after the daemon moved", () => {
  test("the rail's and the profile's avatar load from the current port", async () => {
    restartedDaemon();
    const { container } = render(
      <MemoryRouter>
        <Rail />
        <ProfilePage />
      </MemoryRouter>,
    );
    await flush();
    const sources = [...container.querySelectorAll("img")].map((i) => i.getAttribute("src"));
    expect(sources.filter((s) => s?.includes("avatar-1.png"))).toEqual([
      "http://127.0.0.1:52000/files/avatar-1.png",
      "http://127.0.0.1:52000/files/avatar-1.png",
    ]);
  });

  test("a content item's uploaded cover in the library, and a later port from the daemon's state change", async () => {
    restartedDaemon();
    localStorage.setItem("article-view", "grid");
    const item: Article = {
      id: 7,
      title: "封面文章",
      desc: "",
      cover: `${OLD}/pix-7.png`,
      status: 1,
      publish_status: 0,
      publish_type: 1,
      created_at: "2024-06-01T10:00:00Z",
      updated_at: "2024-06-01T10:00:00Z",
    };
    useArticleStore.setState({ list: [], total: 0, page: 1, isLoading: false, error: null, filters: { status: 0 } });
    mockBridge.handle("get_article_list", () => ({ list: [item], total: 1, page: 1 }));
    render(
      <MemoryRouter>
        <ContentArticlesPage />
      </MemoryRouter>,
    );
    await screen.findByText("#7 封面文章");
    await flush();
    const cover = () => screen.getByTestId("article-card").querySelector("img")?.getAttribute("src");
    expect(cover()).toBe("http://127.0.0.1:52000/files/pix-7.png");
    act(() => mockBridge.emit("daemon:state-changed", { logged_in: true, port: 53000 }));
    expect(cover()).toBe("http://127.0.0.1:53000/files/pix-7.png");
  });
});

test("a status answer that comes after the daemon's state change does not undo it", async () => {
  resetDaemonPortForTests();
  let answer: (status: unknown) => void = () => undefined;
  mockBridge.handle("get_server_status", () => new Promise((resolve) => (answer = resolve)));
  useDaemonPortStore.getState().follow();
  act(() => mockBridge.emit("daemon:state-changed", { logged_in: true, port: 53000 }));
  answer({ logged_in: true, port: 52000, chrome: null, edge: null });
  await flush();
  expect(useDaemonPortStore.getState().port).toBe(53000);
});
