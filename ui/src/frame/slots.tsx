export { PublishTaskTray } from "./PublishTaskTray";
