import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { hasNativeBridge } from "./bridge/transport";
import { mockBridge } from "./bridge";
import { loadWindowView, WindowRoot } from "./windows/WindowRoot";
import { adoptStoredTheme } from "./windows/theme";
import "./theme.css";

document.addEventListener("contextmenu", (e) => e.preventDefault());

async function boot() {
  if (!hasNativeBridge()) {
    const [{ installDemo }, { startDemoWindows }, { selectView }] = await Promise.all([
      import("./bridge/demo"),
      import("./bridge/demoWindows"),
      import("./windows/views"),
    ]);
    installDemo(mockBridge);
    startDemoWindows(mockBridge, selectView(location.pathname) === "MainApp");
  }
  const [View] = await Promise.all([loadWindowView(location.pathname), adoptStoredTheme()]);
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <WindowRoot View={View} />
    </StrictMode>,
  );
}

void boot();
