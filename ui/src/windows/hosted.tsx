// Dialogs and services of other subsystems that the windows host beside their own content.
export { MissingBrowserDialog } from "../components/missing-browser";
// Every window shows its own knowledge-base reports; the service's reports reach the main window's.
export { KbErrorDialog } from "../pages/kb/KbErrorDialog";
export { startKbBridge } from "../kb";
