import { act, fireEvent, render, screen } from "@testing-library/react";
import { mockBridge } from "../../bridge";
import { useAuthStore } from "../../stores/auth";
import ProfilePage, { daysSince, registeredOn } from "./ProfilePage";

const user = {
  id: 1,
  created_at: "2024-05-03T12:00:00",
  updated_at: "",
  name: "ann",
  avatar: "https://example.invalid/a.png",
  open_id: "o-123",
  secure: { openID: "o-123", logged: true },
};

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("profile page", () => {
  test.each([
    ["2024-05-03T12:00:00", "2024年5月3日"],
    ["", "—"],
    ["not a date", "—"],
  ])("registration date of %j", (text, shown) => expect(registeredOn(text)).toBe(shown));

  test.each([
    ["2024-05-01T00:00:00Z", Date.parse("2024-05-03T23:00:00Z"), 2],
    ["2024-06-01T00:00:00Z", Date.parse("2024-05-03T00:00:00Z"), 0],
    ["garbage", Date.now(), 0],
  ])("days since %s", (text, now, days) => expect(daysSince(text, now)).toBe(days));

  test.each(["ann", "  ann  ", "   "])("saving the name %j makes no call", async (typed) => {
    useAuthStore.setState({ isLoggedIn: true, user });
    render(<ProfilePage />);
    fireEvent.click(screen.getByText("ann"));
    const input = screen.getByLabelText("名称");
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(mockBridge.callsOf("update_profile")).toHaveLength(0);
    expect(screen.queryByLabelText("名称")).toBeNull();
  });

  test("a new name is saved once, trimmed; a failure keeps the editor open", async () => {
    useAuthStore.setState({ isLoggedIn: true, user });
    mockBridge.handle("update_profile", () => {
      throw "名称不合法";
    });
    render(<ProfilePage />);
    fireEvent.click(screen.getByText("ann"));
    const input = screen.getByLabelText("名称");
    fireEvent.change(input, { target: { value: " bob " } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.blur(input);
    await flush();
    expect(mockBridge.callsOf("update_profile")).toEqual([{ name: "bob", avatar: null }]);
    expect(screen.getByLabelText("名称")).toBeTruthy();
  });

  test("a failing avatar update leaves the old avatar shown", async () => {
    useAuthStore.setState({ isLoggedIn: true, user });
    mockBridge.handle("plugin:dialog|open", () => "/tmp/new.png");
    mockBridge.handle("update_profile", () => {
      throw "上传失败";
    });
    render(<ProfilePage />);
    fireEvent.click(screen.getByTitle("点击更换头像"));
    await flush();
    expect(mockBridge.callsOf("update_profile")).toEqual([{ name: null, avatar: "/tmp/new.png" }]);
    expect(screen.getByRole("img", { name: "ann" }).getAttribute("src")).toBe(user.avatar);
    expect(screen.getByTitle("点击更换头像").hasAttribute("disabled")).toBe(false);
  });
});
