import { startTransition, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import {
  createPath,
  NavigationType,
  parsePath,
  Router,
  type Location,
  type Navigator,
  type To,
} from "react-router-dom";

// The main window stays open for the whole session, and an in-memory history that kept every
// visit would grow with each one. A browser's back list keeps about this many.
export const KEPT_HISTORY_ENTRIES = 100;

export interface HistoryUpdate {
  action: NavigationType;
  location: Location;
}

export interface BoundedHistory extends Navigator {
  readonly action: NavigationType;
  readonly location: Location;
  readonly index: number;
  readonly length: number;
  listen(listener: (update: HistoryUpdate) => void): () => void;
}

// As a memory history reads `to`: a path without its own pathname stays where it is.
function locationOf(to: To, state: unknown, current?: Location): Location {
  const path = typeof to === "string" ? parsePath(to) : to;
  return {
    pathname: path.pathname || current?.pathname || "/",
    search: path.search || "",
    hash: path.hash || "",
    state: state ?? null,
    key: Math.random().toString(36).slice(2, 10),
  };
}

export function createBoundedHistory(initialPath: string, kept = KEPT_HISTORY_ENTRIES): BoundedHistory {
  const entries: Location[] = [{ ...locationOf(initialPath, null), key: "default" }];
  let index = 0;
  let action = NavigationType.Pop;
  let listener: ((update: HistoryUpdate) => void) | null = null;
  const tell = () => listener?.({ action, location: entries[index] });
  return {
    get action() {
      return action;
    },
    get location() {
      return entries[index];
    },
    get index() {
      return index;
    },
    get length() {
      return entries.length;
    },
    createHref: (to) => (typeof to === "string" ? to : createPath(to)),
    encodeLocation(to) {
      const path = typeof to === "string" ? parsePath(to) : to;
      return { pathname: path.pathname || "", search: path.search || "", hash: path.hash || "" };
    },
    push(to, state) {
      action = NavigationType.Push;
      entries.splice(index + 1, entries.length, locationOf(to, state, entries[index]));
      if (entries.length > kept) entries.splice(0, entries.length - kept);
      index = entries.length - 1;
      tell();
    },
    replace(to, state) {
      action = NavigationType.Replace;
      entries[index] = locationOf(to, state, entries[index]);
      tell();
    },
    go(delta) {
      action = NavigationType.Pop;
      index = Math.min(Math.max(index + delta, 0), entries.length - 1);
      tell();
    },
    listen(fn) {
      listener = fn;
      return () => {
        listener = null;
      };
    },
  };
}

// Like react-router's MemoryRouter, over a history that keeps the last KEPT_HISTORY_ENTRIES.
export function BoundedMemoryRouter({ initialPath, children }: { initialPath: string; children?: ReactNode }) {
  const ref = useRef<BoundedHistory | null>(null);
  if (ref.current === null) ref.current = createBoundedHistory(initialPath);
  const history = ref.current;
  const [state, setState] = useState<HistoryUpdate>({ action: history.action, location: history.location });
  useLayoutEffect(() => history.listen((update) => startTransition(() => setState(update))), [history]);
  return (
    <Router location={state.location} navigationType={state.action} navigator={history}>
      {children}
    </Router>
  );
}
