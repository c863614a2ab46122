import { lazy, Suspense, type ComponentType } from "react";
import { selectView, type WindowView } from "./views";
import { useTheme } from "./theme";
import { Toaster } from "../components/ui";

// Each view's code loads the first time it is shown. Child windows get their own modules in the
// issues that build them.
const viewModules: Record<WindowView, () => Promise<ComponentType>> = {
  CreateGraphTextWindow: () => import("./content/ContentWindow").then((m) => m.CreateGraphTextWindow),
  CreateVideoWindow: () => import("./content/ContentWindow").then((m) => m.CreateVideoWindow),
  EditGraphTextWindow: () => import("./content/ContentWindow").then((m) => m.EditGraphTextWindow),
  EditVideoWindow: () => import("./content/ContentWindow").then((m) => m.EditVideoWindow),
  PublishWindow: () => import("../pages/publish/PublishWindowPage").then((m) => m.default),
  SaveArticleWindow: () => import("./article/SaveArticleWindow").then((m) => m.default),
  ArticleEditorWindow: () => import("./article/ArticleEditorWindow").then((m) => m.default),
  MainApp: () => import("./MainApp").then((m) => m.default),
};

const lazyViews = new Map<WindowView, ComponentType>();

function lazyView(view: WindowView): ComponentType {
  let View = lazyViews.get(view);
  if (!View) {
    View = lazy(() => viewModules[view]().then((c) => ({ default: c })));
    lazyViews.set(view, View);
  }
  return View;
}

// The boot loads the view before the first render: a view that suspends the root would have its
// first screen held back by React's reveal throttle (300 ms after the empty fallback).
export function loadWindowView(path: string): Promise<ComponentType> {
  return viewModules[selectView(path)]();
}

// Loaded with the window's view, so the first bundle stays as small as it is.
const KbErrorDialog = lazy(() => import("./hosted").then((m) => ({ default: m.KbErrorDialog })));

function ChildWindow({ View }: { View: ComponentType }) {
  useTheme();
  return (
    <>
      <View />
      {/* Its own boundary, so loading it does not hold the view back. */}
      <Suspense fallback={null}>
        <KbErrorDialog />
      </Suspense>
    </>
  );
}

export function WindowRoot({ path = window.location.pathname, View: loaded }: { path?: string; View?: ComponentType }) {
  const view = selectView(path);
  const View = loaded ?? lazyView(view);
  return (
    <Suspense fallback={null}>
      {view === "MainApp" ? <View /> : <ChildWindow View={View} />}
      <Toaster />
    </Suspense>
  );
}
