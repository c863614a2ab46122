export type WindowView =
  | "CreateGraphTextWindow"
  | "CreateVideoWindow"
  | "EditGraphTextWindow"
  | "EditVideoWindow"
  | "PublishWindow"
  | "SaveArticleWindow"
  | "ArticleEditorWindow"
  | "MainApp";

// Chosen once per window from the path of its address.
export function selectView(path: string): WindowView {
  switch (path) {
    case "/create-graph-text":
      return "CreateGraphTextWindow";
    case "/create-video":
      return "CreateVideoWindow";
    case "/publish-window":
      return "PublishWindow";
    case "/save-article":
      return "SaveArticleWindow";
    case "/article-editor":
      return "ArticleEditorWindow";
  }
  if (path.startsWith("/edit-graph-text/")) return "EditGraphTextWindow";
  if (path.startsWith("/edit-video/")) return "EditVideoWindow";
  if (path.startsWith("/article-editor/")) return "ArticleEditorWindow";
  return "MainApp";
}
