import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { mockBridge } from "../../bridge";
import { useAuthStore } from "../../stores/auth";
import { LoginPage } from "./LoginPage";

function renderPage() {
  render(
    <MemoryRouter initialEntries={["/login"]}>
      <LoginPage />
    </MemoryRouter>,
  );
  return screen.getByLabelText("验证码") as HTMLInputElement;
}

describe("login page", () => {
  test.each([
    ["   ", "验证码不能为空"],
    ["码1", "验证码只能包含字母和数字"],
  ])("input %j shows %s and sends nothing", (value, message) => {
    const input = renderPage();
    fireEvent.change(input, { target: { value } });
    fireEvent.click(screen.getByRole("button", { name: "登录" }));
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect(mockBridge.callsOf("verify_code")).toHaveLength(0);
  });

  test("the input takes at most 32 characters", () => {
    expect(renderPage().maxLength).toBe(32);
  });

  test("a command failure shows its text and typing clears it", async () => {
    mockBridge.handle("verify_code", () => {
      throw "参数无效: 验证码格式不正确";
    });
    const input = renderPage();
    fireEvent.change(input, { target: { value: "abc" } });
    await act(async () => {
      fireEvent.submit(input.form!);
    });
    expect(screen.getByRole("alert").textContent).toBe("参数无效: 验证码格式不正确");
    fireEvent.change(input, { target: { value: "abcd" } });
    expect(screen.getByRole("alert").textContent).toBe("");
    expect(useAuthStore.getState().error).toBeNull();
  });

  test("shows a daemon error from the store", () => {
    useAuthStore.setState({ error: "认证已失效，请重新登录" });
    renderPage();
    expect(screen.getByRole("alert").textContent).toBe("认证已失效，请重新登录");
  });

  test("busy while signing in", async () => {
    mockBridge.handle("verify_code", () => new Promise(() => undefined));
    const input = renderPage();
    fireEvent.change(input, { target: { value: "abc" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "登录" }));
    });
    expect(screen.getByRole("button", { name: /登录中/ }).hasAttribute("disabled")).toBe(true);
    expect(input.disabled).toBe(true);
  });
});
