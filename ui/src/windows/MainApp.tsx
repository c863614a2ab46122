import { useEffect } from "react";
import { MemoryRouter } from "react-router-dom";
import { useSettingsStore } from "../stores/settings";
import { useSidecarUpdateStore } from "../stores/sidecarUpdate";
import { KbErrorDialog, MissingBrowserDialog, startKbBridge } from "./hosted";
import { UpdateDialog } from "./UpdateDialog";
import { PandocInstallGuide } from "../components/pandoc-install-guide";
import { RouteView } from "./RouteView";

export const SIDECAR_CHECK_DELAY_MS = 8000;

export default function MainApp({ initialPath = "/dashboard" }: { initialPath?: string }) {
  useEffect(() => {
    const offBrowsers = useSettingsStore.getState().subscribeBrowserReport();
    const stopKb = startKbBridge();
    const sidecar = useSidecarUpdateStore.getState();
    sidecar.subscribeProgress();
    void sidecar.loadVersions();
    const check = setTimeout(() => {
      void useSidecarUpdateStore.getState().checkBackendUpdate();
    }, SIDECAR_CHECK_DELAY_MS);
    return () => {
      offBrowsers();
      stopKb();
      clearTimeout(check);
      useSidecarUpdateStore.getState().cleanup();
    };
  }, []);
  return (
    <>
      <UpdateDialog />
      <PandocInstallGuide />
      <MissingBrowserDialog />
      <KbErrorDialog />
      <MemoryRouter initialEntries={[initialPath]}>
        <RouteView />
      </MemoryRouter>
    </>
  );
}
