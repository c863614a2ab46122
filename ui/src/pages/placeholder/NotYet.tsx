import css from "../../components/shell.module.css";

// Stands in for a page or window whose issue has not landed yet.
export default function NotYet() {
  return <div className={css.placeholder}>尚未实现</div>;
}
