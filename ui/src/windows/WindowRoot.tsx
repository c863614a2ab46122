import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import { selectView, type WindowView } from "./views";
import { useTheme } from "./theme";
import { Toaster } from "../components/ui";

const notYet = () => import("../pages/placeholder/NotYet");

// Each view's code loads the first time it is shown. Child windows get their own modules in the
// issues that build them.
const views: Record<WindowView, LazyExoticComponent<ComponentType>> = {
  CreateGraphTextWindow: lazy(() => import("./content/ContentWindow").then((m) => ({ default: m.CreateGraphTextWindow }))),
  CreateVideoWindow: lazy(() => import("./content/ContentWindow").then((m) => ({ default: m.CreateVideoWindow }))),
  EditGraphTextWindow: lazy(() => import("./content/ContentWindow").then((m) => ({ default: m.EditGraphTextWindow }))),
  EditVideoWindow: lazy(() => import("./content/ContentWindow").then((m) => ({ default: m.EditVideoWindow }))),
  PublishWindow: lazy(() => import("../pages/publish/PublishWindowPage")),
  SaveArticleWindow: lazy(notYet),
  ArticleEditorWindow: lazy(notYet),
  MainApp: lazy(() => import("./MainApp")),
};

// Loaded with the window's view, so the first bundle stays as small as it is.
const KbErrorDialog = lazy(() => import("./hosted").then((m) => ({ default: m.KbErrorDialog })));

function ChildWindow({ View }: { View: ComponentType }) {
  useTheme();
  return (
    <>
      <View />
      <KbErrorDialog />
    </>
  );
}

export function WindowRoot({ path = window.location.pathname }: { path?: string }) {
  const view = selectView(path);
  const View = views[view];
  return (
    <Suspense fallback={null}>
      {view === "MainApp" ? <View /> : <ChildWindow View={View} />}
      <Toaster />
    </Suspense>
  );
}
