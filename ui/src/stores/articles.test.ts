import { beforeEach, describe, expect, it } from "vitest";
import { mockBridge, type Article } from "../bridge";
import { useArticleStore } from "./articles";
import { runSignOutResets } from "./resets";

const item = (id: number): Article => ({
  id,
  title: `t${id}`,
  desc: "",
  cover: "",
  status: 1,
  publish_status: 0,
  publish_type: 1,
  created_at: "",
  updated_at: "",
});

beforeEach(() => {
  useArticleStore.setState({ list: [], total: 0, page: 1, isLoading: false, error: null, filters: { status: 0 } });
});

describe("article store", () => {
  it("keeps the newest request's page when an older reply arrives last", async () => {
    const answers = new Map<number, (v: unknown) => void>();
    mockBridge.handle("get_article_list", (a) => {
      const status = (a.params as { status: number }).status;
      return new Promise((r) => answers.set(status, r));
    });
    const { setFilters } = useArticleStore.getState();
    const drafts = setFilters({ status: 1 });
    const published = setFilters({ status: 2 });
    answers.get(2)!({ list: [item(2)], total: 1, page: 1 });
    await published;
    expect(useArticleStore.getState()).toMatchObject({ isLoading: false, list: [item(2)] });
    answers.get(1)!({ list: [item(1), item(3)], total: 2, page: 1 });
    await drafts;
    expect(useArticleStore.getState()).toMatchObject({ filters: { status: 2 }, total: 1, list: [item(2)] });
  });

  it("drops an older failure too, and keeps the previous list on its own failure", async () => {
    const answers: ((fail: boolean) => void)[] = [];
    mockBridge.handle("get_article_list", () => new Promise((ok, no) => answers.push((fail) => (fail ? no("boom") : ok({ list: [item(7)], total: 1, page: 1 })))));
    const { fetchArticles } = useArticleStore.getState();
    const older = fetchArticles(1);
    const newer = fetchArticles(1);
    answers[1](false);
    await newer;
    answers[0](true);
    await older;
    expect(useArticleStore.getState()).toMatchObject({ error: null, list: [item(7)] });
    const third = fetchArticles();
    answers[2](true);
    await third;
    expect(useArticleStore.getState()).toMatchObject({ error: "boom", isLoading: false, list: [item(7)] });
  });

  it("a sign-out empties the list and drops the reply still under way", async () => {
    let answer!: (v: unknown) => void;
    useArticleStore.setState({ list: [item(1)], total: 1, error: "old" });
    mockBridge.handle("get_article_list", () => new Promise((r) => (answer = r)));
    const loading = useArticleStore.getState().fetchArticles(1);
    runSignOutResets();
    answer({ list: [item(9)], total: 1, page: 1 });
    await loading;
    expect(useArticleStore.getState()).toMatchObject({ list: [], error: null, isLoading: false });
  });
});
