// Cards of other subsystems placed on the settings page. Each issue that builds one replaces its
// slot here; until then the slot renders nothing.
const empty = () => null;

export { AiServiceCard } from "../kb/AiServiceCard";
export { ImageHostingCard } from "./ImageHostingCard";
export { BrowserCard, DataSyncCard } from "./BrowserCards";
export const WebhookCard = empty;
export { AppUpdateControls, BackendComponentsCard, PandocCard } from "./UpdateCards";
