import { useEffect } from "react";
import { invoke } from "../bridge";
import { Logo } from "../components/Logo";
import css from "../components/shell.module.css";

export function Splash({ leaving = false }: { leaving?: boolean }) {
  useEffect(() => {
    invoke("show_main_window").catch(() => undefined);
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
