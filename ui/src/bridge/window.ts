// The window's own close requests (the title bar's close, the window manager, another window's
// request or the page's script) reach a page that listens for them before the window goes.
import { invoke, listenRaw } from "./index";
import { answerUnsavedEdits } from "./transport";

export const CLOSE_REQUESTED_EVENT = "window:close-requested";

export interface CloseRequest {
  // The label of the window that asked; null for the window manager and this page's own script.
  by: string | null;
  // Keeps the window open; the page closes it later with destroyOwnWindow().
  preventDefault(): void;
}

// A page that holds its window's close says through `check` whether it holds edits that closing
// would lose; `check` also writes down what the page keeps anyway (a draft). A quit asks every such
// page before it asks the user, and a close the page could not answer asks it once more before the
// window goes. Null takes the answer back.
export function reportUnsavedEdits(check: (() => boolean) | null): void {
  answerUnsavedEdits(check);
}

// Ends this window without asking its page again.
export function destroyOwnWindow(): Promise<void> {
  return invoke("plugin:window|destroy").then(
    () => undefined,
    () => undefined,
  );
}

// While subscribed, the window stays open on a close request until `handler` has run; a handler
// that did not call preventDefault() lets the window go. The returned function ends the
// subscription, after which close requests close the window at once again.
export function onCloseRequested(handler: (request: CloseRequest) => void | Promise<void>): () => void {
  let ended = false;
  let off: (() => void) | undefined;
  listenRaw(CLOSE_REQUESTED_EVENT, (payload) => {
    if (ended) return;
    const raw = payload as { by?: unknown } | null;
    let prevented = false;
    const request: CloseRequest = {
      by: typeof raw?.by === "string" ? raw.by : null,
      preventDefault: () => {
        prevented = true;
      },
    };
    void Promise.resolve()
      .then(() => handler(request))
      .catch((error) => console.warn("[window] close handler failed:", error))
      .then(() => {
        if (!prevented) return destroyOwnWindow();
      });
  }).then(
    (unlisten) => {
      if (ended) unlisten();
      else off = unlisten;
    },
    (error) => console.warn("[window] close requests not taken:", error),
  );
  return () => {
    ended = true;
    off?.();
    off = undefined;
  };
}
