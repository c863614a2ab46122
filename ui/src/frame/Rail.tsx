import { useEffect, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { Settings } from "lucide-react";
import { invoke } from "../bridge";
import { LINKS } from "../links";
import { useAuthStore } from "../stores/auth";
import { useDaemonImage } from "../stores/daemonPort";
import { useRailStore } from "../stores/rail";
import { useSettingsStore } from "../stores/settings";
import type { ComponentStatus } from "../bridge";
import { hasAnnouncableUpdate, useSidecarUpdateStore } from "../stores/sidecarUpdate";
import { AI_ICON, NARROW_WIDTH, RAIL_PANELS, RESIZE_SETTLE_MS } from "./nav";
import css from "./frame.module.css";

// A rail button for a page of its own, marked current while that page or one below it shows.
function RouteButton({ label, route, children }: { label: string; route: string; children: ReactNode }) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const current = pathname.startsWith(route);
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-current={current ? "page" : undefined}
      className={`${css.railButton} ${current ? css.railCurrent : ""}`}
      onClick={() => navigate(route)}
    >
      {children}
    </button>
  );
}

// The application has a release waiting, or a back-end component an installable update.
export function updatePending(lastStatus: string | undefined, components: ComponentStatus[]): boolean {
  return lastStatus === "update_available" || hasAnnouncableUpdate(components);
}

export function Rail() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const openPanel = useRailStore((s) => s.openPanel);
  const toggle = useRailStore((s) => s.toggle);
  const user = useAuthStore((s) => s.user);
  const avatar = useDaemonImage(user?.avatar);
  const lastStatus = useSettingsStore((s) => s.updateResult?.status);
  const components = useSidecarUpdateStore((s) => s.components);

  useEffect(() => {
    let t: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(t);
      t = setTimeout(() => {
        if (window.innerWidth < NARROW_WIDTH) useRailStore.getState().close();
      }, RESIZE_SETTLE_MS);
    };
    window.addEventListener("resize", onResize);
    return () => {
      clearTimeout(t);
      window.removeEventListener("resize", onResize);
    };
  }, []);

  const panel = RAIL_PANELS.find((p) => p.id === openPanel);
  const initial = user?.name ? user.name.charAt(0).toUpperCase() : "?";
  const pending = updatePending(lastStatus, components);

  return (
    <>
      <nav className={css.rail} aria-label="导航">
        {RAIL_PANELS.map((p) => {
          const current = p.items.some((i) => i.route === pathname);
          return (
            <button
              key={p.id}
              type="button"
              title={p.label}
              aria-label={p.label}
              aria-pressed={openPanel === p.id}
              aria-current={current ? "page" : undefined}
              className={`${css.railButton} ${current ? css.railCurrent : ""} ${openPanel === p.id ? css.railPressed : ""}`}
              onClick={() => toggle(p.id)}
            >
              <p.icon size={19} aria-hidden />
            </button>
          );
        })}
        <span className={css.railSpacer} />
        <button
          type="button"
          title="对接AI大模型"
          aria-label="对接AI大模型"
          className={css.railButton}
          onClick={() => invoke("open_external_url", { url: LINKS.mcpServer }).catch(() => undefined)}
        >
          <AI_ICON size={19} aria-hidden />
        </button>
        <RouteButton label="设置" route="/settings">
          <Settings size={19} aria-hidden />
          {pending && <span className={css.pendingDot} data-testid="update-dot" />}
        </RouteButton>
        <RouteButton label="个人中心" route="/profile">
          {avatar ? (
            <img src={avatar} alt="" className={css.railAvatar} />
          ) : (
            <span className={css.railInitial}>{initial}</span>
          )}
        </RouteButton>
      </nav>
      {panel && (
        <aside className={css.panel} aria-label={panel.label}>
          <h2 className={css.panelTitle}>{panel.label}</h2>
          {panel.items.map((item) => (
            <button
              key={item.id}
              type="button"
              className={`${css.panelItem} ${pathname === item.route ? css.panelItemActive : ""}`}
              onClick={() => navigate(item.route)}
            >
              {item.label}
            </button>
          ))}
        </aside>
      )}
    </>
  );
}
