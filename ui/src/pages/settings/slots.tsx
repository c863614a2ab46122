// Cards of other subsystems placed on the settings page. Each issue that builds one replaces its
// slot here.

export { AiServiceCard } from "../kb/AiServiceCard";
export { ImageHostingCard } from "./ImageHostingCard";
export { BrowserCard, DataSyncCard } from "./BrowserCards";
export { WebhookCard } from "./WebhookCard";
export { AppUpdateControls, BackendComponentsCard, PandocCard } from "./UpdateCards";
