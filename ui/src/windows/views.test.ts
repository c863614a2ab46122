import { selectView } from "./views";

test.each([
  ["/create-graph-text", "CreateGraphTextWindow"],
  ["/create-video", "CreateVideoWindow"],
  ["/edit-graph-text/12", "EditGraphTextWindow"],
  ["/edit-video/7", "EditVideoWindow"],
  ["/publish-window", "PublishWindow"],
  ["/save-article", "SaveArticleWindow"],
  ["/article-editor", "ArticleEditorWindow"],
  ["/article-editor/3", "ArticleEditorWindow"],
  ["/", "MainApp"],
  ["/index.html", "MainApp"],
  ["/edit-video", "MainApp"],
  ["/create-video/extra", "MainApp"],
  ["/article-editorx", "MainApp"],
])("path %s shows %s", (path, view) => {
  expect(selectView(path)).toBe(view);
});
