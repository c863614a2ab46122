// Dialogs and services of other subsystems that the main application hosts beside its router.
// Their issues replace these with the real components.
export function MissingBrowserDialog() {
  return null;
}
export function KbErrorDialog() {
  return null;
}
export { startKbBridge } from "../kb";
