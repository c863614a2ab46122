// Dialogs and services of other subsystems that the main application hosts beside its router.
// Their issues replace these with the real components.
export { MissingBrowserDialog } from "../components/missing-browser";
export function KbErrorDialog() {
  return null;
}
export { startKbBridge } from "../kb";
