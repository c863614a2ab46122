import { useEffect } from "react";
import { MemoryRouter } from "react-router-dom";
import { useSettingsStore } from "../stores/settings";
import { useSidecarUpdateStore } from "../stores/sidecarUpdate";
import { KbErrorDialog, MissingBrowserDialog, startKbBridge, UpdateDialog } from "./hosted";
import { RouteView } from "./RouteView";

export const SIDECAR_CHECK_DELAY_MS = 8000;

export default function MainApp({ initialPath = "/dashboard" }: { initialPath?: string }) {
  useEffect(() => {
    const offBrowsers = useSettingsStore.getState().subscribeBrowserReport();
    const stopKb = startKbBridge();
    const sidecar = useSidecarUpdateStore.getState();
    const offSidecar = sidecar.subscribe();
    sidecar.loadVersions().catch(() => undefined);
    const check = setTimeout(() => {
      useSidecarUpdateStore.getState().checkUpdates().catch(() => undefined);
    }, SIDECAR_CHECK_DELAY_MS);
    return () => {
      offBrowsers();
      stopKb();
      offSidecar();
      clearTimeout(check);
    };
  }, []);
  return (
    <>
      <UpdateDialog />
      <MissingBrowserDialog />
      <KbErrorDialog />
      <MemoryRouter initialEntries={[initialPath]}>
        <RouteView />
      </MemoryRouter>
    </>
  );
}
