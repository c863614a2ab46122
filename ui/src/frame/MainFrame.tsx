import { useEffect, useRef, useState } from "react";
import { useLocation, useOutlet } from "react-router-dom";
import { Logo } from "../components/Logo";
import { useNotificationStore } from "../stores/notifications";
import { useSettingsStore } from "../stores/settings";
import { CreateMenu, QuickPublishMenu } from "./Menus";
import { Rail } from "./Rail";
import { Search } from "./Search";
import { StatusBar } from "./StatusBar";
import css from "./frame.module.css";

export const PAGE_EXIT_MS = 120;

// The old page plays its exit before the new one mounts.
function PageArea() {
  const { pathname } = useLocation();
  const outlet = useOutlet();
  const [displayed, setDisplayed] = useState(pathname);
  const last = useRef(outlet);
  const area = useRef<HTMLElement>(null);
  const live = pathname === displayed;
  if (live) last.current = outlet;

  useEffect(() => {
    if (pathname === displayed) return;
    const t = setTimeout(() => {
      setDisplayed(pathname);
      area.current?.scrollTo?.({ top: 0 });
    }, PAGE_EXIT_MS);
    return () => clearTimeout(t);
  }, [pathname, displayed]);

  return (
    <main className={css.page} ref={area}>
      <div key={displayed} className={live ? css.pageEntering : css.pageLeaving}>
        {live ? outlet : last.current}
      </div>
    </main>
  );
}

function TopBar() {
  const version = useSettingsStore((s) => s.appVersion);
  return (
    <header className={css.top} data-drag-region>
      <div className={css.brand}>
        <Logo size={26} />
        <span className={css.brandName}>Quorvane</span>
        {version && <span className={css.version}>v{version}</span>}
      </div>
      <Search />
      <div className={css.topActions}>
        <CreateMenu />
        <QuickPublishMenu />
      </div>
    </header>
  );
}

export function MainFrame() {
  useEffect(() => {
    void useNotificationStore.getState().load();
    void useSettingsStore.getState().loadAppVersion();
  }, []);
  return (
    <div className={css.frame}>
      <TopBar />
      <div className={css.middle}>
        <Rail />
        <PageArea />
      </div>
      <StatusBar />
    </div>
  );
}
