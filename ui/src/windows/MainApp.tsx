import { useEffect } from "react";
import { useSettingsStore } from "../stores/settings";
import { useSidecarUpdateStore } from "../stores/sidecarUpdate";
import { usePublishTaskStore } from "../stores/publishTasks";
import { useNotificationStore } from "../stores/notifications";
import { KbErrorDialog, MissingBrowserDialog, startKbBridge } from "./hosted";
import { UpdateDialog } from "./UpdateDialog";
import { PandocInstallGuide } from "../components/pandoc-install-guide";
import { RouteView } from "./RouteView";
import { BoundedMemoryRouter } from "./BoundedMemoryRouter";

export const SIDECAR_CHECK_DELAY_MS = 8000;

export default function MainApp({ initialPath = "/dashboard" }: { initialPath?: string }) {
  useEffect(() => {
    const offBrowsers = useSettingsStore.getState().subscribeBrowserReport();
    // Here rather than in the frame: a sign-out leaves the frame, and the tasks it ends and the
    // daemon's listener still report.
    const offPublish = usePublishTaskStore.getState().subscribe();
    const offNotifications = useNotificationStore.getState().subscribe();
    const stopKb = startKbBridge();
    const sidecar = useSidecarUpdateStore.getState();
    sidecar.subscribeProgress();
    void sidecar.loadVersions();
    const check = setTimeout(() => {
      void useSidecarUpdateStore.getState().checkBackendUpdate();
    }, SIDECAR_CHECK_DELAY_MS);
    return () => {
      offBrowsers();
      offPublish();
      offNotifications();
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
      <BoundedMemoryRouter initialPath={initialPath}>
        <RouteView />
      </BoundedMemoryRouter>
    </>
  );
}
