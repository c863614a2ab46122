import { act, render, screen } from "@testing-library/react";
import { Route, Routes, useLocation, useNavigate } from "react-router-dom";
import { BoundedMemoryRouter, KEPT_HISTORY_ENTRIES, createBoundedHistory } from "./BoundedMemoryRouter";

test("the history keeps the last entries, going back and forth among them as a memory history does", () => {
  const h = createBoundedHistory("/dashboard", 5);
  const seen: string[] = [];
  h.listen(({ location }) => seen.push(location.pathname));
  for (let i = 1; i <= 12; i++) h.push(`/p${i}`, { i });
  expect([h.length, h.index, h.location.pathname, h.location.state]).toEqual([5, 4, "/p12", { i: 12 }]);
  h.go(-100);
  expect(h.location.pathname).toBe("/p8");
  h.go(2);
  expect(h.location.pathname).toBe("/p10");
  // A push after going back drops what lay ahead.
  h.push("/q?x=1#top");
  expect([h.length, h.location.pathname, h.location.search, h.location.hash]).toEqual([4, "/q", "?x=1", "#top"]);
  h.replace("/r");
  expect([h.length, h.location.pathname, h.action]).toEqual([4, "/r", "REPLACE"]);
  h.push({ search: "?tab=2" });
  expect([h.location.pathname, h.location.search]).toEqual(["/r", "?tab=2"]);
  expect(seen.slice(-4)).toEqual(["/p10", "/q", "/r", "/r"]);
});

function Pages() {
  const navigate = useNavigate();
  const { pathname, state } = useLocation();
  return (
    <>
      <p>
        at {pathname} {JSON.stringify(state)}
      </p>
      <button onClick={() => navigate(-1)}>back</button>
      <button onClick={() => navigate(-1000)}>first</button>
      <button onClick={() => navigate(`/n/${Number(pathname.split("/")[2] ?? 0) + 1}`, { state: { from: pathname } })}>
        next
      </button>
    </>
  );
}

test("a window's router keeps its pages' back steps but not every page it ever showed", async () => {
  render(
    <BoundedMemoryRouter initialPath="/n/0">
      <Routes>
        <Route path="*" element={<Pages />} />
      </Routes>
    </BoundedMemoryRouter>,
  );
  const visits = KEPT_HISTORY_ENTRIES * 3;
  for (let i = 0; i < visits; i++) act(() => screen.getByText("next").click());
  expect(await screen.findByText(`at /n/${visits} {"from":"/n/${visits - 1}"}`)).toBeTruthy();
  act(() => screen.getByText("back").click());
  expect(await screen.findByText(`at /n/${visits - 1} {"from":"/n/${visits - 2}"}`)).toBeTruthy();
  act(() => screen.getByText("first").click());
  const oldest = visits - KEPT_HISTORY_ENTRIES + 1;
  expect(await screen.findByText(`at /n/${oldest} {"from":"/n/${oldest - 1}"}`)).toBeTruthy();
});
