// The publish task tray belongs to the publishing issue, which replaces this slot.
export function PublishTaskTray() {
  return null;
}
