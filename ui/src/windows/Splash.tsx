import { useEffect } from "react";
import { invoke } from "../bridge";
import { Logo } from "../components/Logo";
import css from "../components/shell.module.css";

export function Splash({ leaving = false }: { leaving?: boolean }) {
  // The fading copy is a second mount; only the first one asks for the window.
  useEffect(() => {
    if (!leaving) invoke("show_main_window").catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div className={`${css.splash} ${leaving ? css.splashLeaving : ""}`} data-drag-region role="status" aria-label="Quorvane">
      <div className={css.tile}>
        <span className={css.ring} />
        <span className={css.ring} />
        <Logo size={56} />
      </div>
      <p className={css.splashName}>Quorvane</p>
      <div className={css.dots} aria-hidden>
        <span />
        <span />
        <span />
      </div>
    </div>
  );
}
