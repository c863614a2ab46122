import logoLight from "../assets/logo-light.svg";
import logoDark from "../assets/logo-dark.svg";
import css from "./shell.module.css";

// Both variants are in the page; the theme class decides which one shows.
export function Logo({ size = 32 }: { size?: number }) {
  return (
    <span className={css.logo} style={{ width: size, height: size }}>
      <img src={logoLight} alt="" className={css.logoLight} width={size} height={size} />
      <img src={logoDark} alt="" className={css.logoDark} width={size} height={size} />
    </span>
  );
}
