import { act, fireEvent, render, screen } from "@testing-library/react";
import { mockBridge } from "../../bridge";
import { ImageHostingCard } from "./ImageHostingCard";
import { defaultForm, formFromRecord, PICGO_DEFAULT_URL, requestBody, validateForm, type ImageHostingForm } from "./imageHosting";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

function form(over: (f: ImageHostingForm) => void): ImageHostingForm {
  const f = defaultForm();
  over(f);
  return f;
}

describe("image-hosting rules", () => {
  it("drops stored credentials from a loaded record and fills defaults", () => {
    const f = formFromRecord({
      enabled: true,
      provider: "s3",
      github: { owner: "o", token: "secret", token_configured: true },
      s3: { secret_access_key: "k", secret_configured: true },
      smms: { token: "t" },
      clear_credentials: true,
    });
    expect(f.github).toMatchObject({ owner: "o", branch: "main", token: "", token_configured: true });
    expect(f.s3.secret_access_key).toBe("");
    expect(f.smms.token).toBe("");
    expect(f.picgo.base_url).toBe(PICGO_DEFAULT_URL);
    expect(f).not.toHaveProperty("clear_credentials");
    expect(() => formFromRecord({ provider: "imgur" })).toThrow();
  });

  it("trims the body, defaults the branch and leaves blank credentials out", () => {
    const body = requestBody(
      form((f) => {
        f.github.owner = " o ";
        f.github.branch = "  ";
        f.github.token = "   ";
        f.s3.secret_access_key = " new ";
      }),
      true,
    ) as any;
    expect(body.github.owner).toBe("o");
    expect(body.github.branch).toBe("main");
    expect(body.github).not.toHaveProperty("token");
    expect(body.s3.secret_access_key).toBe("new");
    expect(body.s3).not.toHaveProperty("access_key_id");
    expect(body.clear_credentials).toBe(true);
    expect(requestBody(defaultForm())).not.toHaveProperty("clear_credentials");
  });

  it.each([
    ["disabled checks nothing", (f: ImageHostingForm) => void (f.enabled = false), null],
    ["github owner", () => undefined, "请填写 GitHub 用户名或组织名"],
    ["github repo", (f: ImageHostingForm) => void (f.github.owner = "o"), "请填写 GitHub 图片仓库名"],
    ["github token", (f: ImageHostingForm) => Object.assign(f.github, { owner: "o", repo: "r" }), "请填写 GitHub Token"],
    ["github token configured", (f: ImageHostingForm) => Object.assign(f.github, { owner: "o", repo: "r", token: "  ", token_configured: true }), null],
    ["s3 region", (f: ImageHostingForm) => void (f.provider = "s3"), "请填写 S3 Region"],
    ["s3 secret", (f: ImageHostingForm) => {
      f.provider = "s3";
      Object.assign(f.s3, { region: "r", bucket: "b", access_key_id: "a" });
    }, "请填写 Secret Access Key"],
    ["smms token", (f: ImageHostingForm) => void (f.provider = "smms"), "请填写 S.EE（原 SM.MS） API Token"],
    ["picgo upload path", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: `${PICGO_DEFAULT_URL}/upload` } }), null],
    ["picgo ipv6 loopback", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: "http://[::1]:36677" } }), null],
    ["picgo localhost", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: "https://LocalHost:1" } }), null],
    ["picgo other loopback address", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: "http://127.8.9.10:36677" } }), null],
    ["picgo name beginning 127", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: "http://127.0.0.1.example.com:36677" } }), "PicGo Server 地址只能使用 localhost 或本机回环地址"],
    ["picgo private host", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: "http://192.168.1.5:36677" } }), "PicGo Server 地址只能使用 localhost 或本机回环地址"],
    ["picgo no scheme", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: "127.0.0.1:36677" } }), "PicGo Server 地址必须是有效的 HTTP URL"],
    ["picgo ftp", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: "ftp://127.0.0.1" } }), "PicGo Server 地址必须是有效的 HTTP URL"],
    ["picgo blank", (f: ImageHostingForm) => Object.assign(f, { provider: "picgo", picgo: { base_url: " " } }), "请填写 PicGo Server 地址"],
  ])("%s", (_n, edit, want) => {
    expect(validateForm(form((f) => {
      f.enabled = true;
      edit(f);
    }))).toBe(want);
  });
});

describe("image-hosting card", () => {
  it("keeps the three buttons disabled until the first load ends", async () => {
    let answer!: (v: unknown) => void;
    mockBridge.handle("get_image_hosting_config", () => new Promise((r) => (answer = r)));
    mockBridge.handle("save_image_hosting_config", (a) => a.body);
    render(<ImageHostingCard />);
    await flush();
    const save = screen.getByRole("button", { name: "保存配置" }) as HTMLButtonElement;
    const test = screen.getByRole("button", { name: "上传测试图" }) as HTMLButtonElement;
    expect([save.disabled, test.disabled]).toEqual([true, true]);
    // The provider choice is never disabled, not even while loading.
    expect((screen.getByRole("radio", { name: /PicGo/ }) as HTMLButtonElement).disabled).toBe(false);
    await act(async () => answer({ github: { token_configured: true } }));
    const clear = screen.getByRole("button", { name: "清除全部凭据" }) as HTMLButtonElement;
    expect([save.disabled, test.disabled, clear.disabled]).toEqual([false, false, false]);
  });

  it("reports a record it cannot read and keeps the defaults", async () => {
    mockBridge.handle("get_image_hosting_config", () => ({ provider: "imgur" }));
    render(<ImageHostingCard />);
    await flush();
    expect(screen.getByRole("alert").textContent).toMatch(/^加载图床配置失败：.+/);
    expect(screen.getByRole("radio", { name: /GitHub/ }).getAttribute("aria-checked")).toBe("true");
  });

  it("saves while disabled without checks; tests as enabled and checks", async () => {
    mockBridge.handle("get_image_hosting_config", () => ({ enabled: false }));
    mockBridge.handle("save_image_hosting_config", (a) => a.body);
    mockBridge.handle("test_image_hosting_config", () => ({ url: "not a url" }));
    render(<ImageHostingCard />);
    await flush();
    fireEvent.click(screen.getByText("上传测试图"));
    expect(screen.getByRole("alert").textContent).toBe("请填写 GitHub 用户名或组织名");
    expect(mockBridge.callsOf("test_image_hosting_config")).toHaveLength(0);
    fireEvent.click(screen.getByText("保存配置"));
    await flush();
    expect(screen.getByRole("status").textContent).toBe("已切换为本地图库，新插入的图片将保存在本机");

    fireEvent.change(screen.getByLabelText("用户名 / 组织"), { target: { value: "o" } });
    fireEvent.change(screen.getByLabelText("公开仓库"), { target: { value: "r" } });
    fireEvent.change(screen.getByLabelText("Personal Access Token"), { target: { value: "ghp" } });
    fireEvent.click(screen.getByText("上传测试图"));
    await flush();
    expect((mockBridge.callsOf("test_image_hosting_config")[0].body as any).enabled).toBe(true);
    expect(screen.getByRole("alert").textContent).toMatch(/^测试失败：/);
    expect(mockBridge.callsOf("save_image_hosting_config")).toHaveLength(1);
  });

  it("clears credentials with a typed secret, and blanks credentials after the reply", async () => {
    mockBridge.handle("get_image_hosting_config", () => ({ provider: "s3", s3: { secret_configured: true } }));
    mockBridge.handle("save_image_hosting_config", (a) => ({ ...(a.body as object), s3: { secret_access_key: "echoed" } }));
    render(<ImageHostingCard />);
    await flush();
    const secret = screen.getByLabelText("Secret Access Key") as HTMLInputElement;
    expect(secret.value).toBe("");
    expect(secret.placeholder).toBe("已配置，留空保持不变");
    fireEvent.change(secret, { target: { value: "typed" } });
    fireEvent.click(screen.getByText("清除全部凭据"));
    await flush();
    const body = mockBridge.callsOf("save_image_hosting_config")[0].body as any;
    expect(body.clear_credentials).toBe(true);
    expect(body.s3.secret_access_key).toBe("typed");
    expect(screen.getByRole("status").textContent).toBe("已清除全部图床凭据，图床已关闭");
    expect((screen.getByLabelText("Secret Access Key") as HTMLInputElement).value).toBe("");
    expect(screen.queryByText("清除全部凭据")).toBeNull();
  });
});
