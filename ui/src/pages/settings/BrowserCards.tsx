import { useEffect, useState } from "react";
import { invoke } from "../../bridge";
import { Button, Card, Input, Switch } from "../../components/ui";
import { FINGERPRINT_BROWSER_LINKS } from "../../links";
import {
  clampWatchInterval,
  useSettingsStore,
  WATCH_INTERVAL_MAX,
  WATCH_INTERVAL_MIN,
} from "../../stores/settings";
import css from "../pages.module.css";

const CHOICES = [
  { type: 1, label: "Chrome" },
  { type: 2, label: "Edge" },
  { type: 3, label: "指纹浏览器" },
];

// Executables are ".app" bundles on macOS and ".exe" files on Windows; elsewhere any file may be one.
export function executableExtensions(userAgent: string): string[] {
  if (userAgent.includes("Mac")) return ["app"];
  if (userAgent.includes("Windows")) return ["exe"];
  return ["*"];
}

const openLink = (url: string) => void invoke("open_external_url", { url }).catch(() => undefined);

export function BrowserCard() {
  const browserType = useSettingsStore((s) => s.browserType);
  const fingerBrowser = useSettingsStore((s) => s.fingerBrowser);
  const installed = useSettingsStore((s) => s.installedBrowsers);
  const loading = useSettingsStore((s) => s.isBrowserLoading);

  useEffect(() => {
    void useSettingsStore.getState().loadBrowserConfig();
  }, []);

  const pick = async () => {
    let picked: string | string[] | null;
    try {
      picked = await invoke("plugin:dialog|open", {
        options: {
          multiple: false,
          filters: [{ name: "可执行文件", extensions: executableExtensions(navigator.userAgent) }],
        },
      });
    } catch {
      return;
    }
    const path = Array.isArray(picked) ? (picked[0] ?? null) : picked;
    if (path) await useSettingsStore.getState().setFingerBrowser(path);
  };

  return (
    <Card title="浏览器">
      {loading ? (
        <p className={css.muted}>加载中...</p>
      ) : (
        <>
          <div role="radiogroup" aria-label="浏览器选择" className={css.buttons}>
            {CHOICES.map((c) => {
              const available = c.type === 3 || installed.includes(c.type);
              return (
                <Button
                  key={c.type}
                  role="radio"
                  aria-checked={browserType === c.type}
                  variant={browserType === c.type ? "primary" : "default"}
                  disabled={!available}
                  title={available ? undefined : "未安装"}
                  onClick={() => void useSettingsStore.getState().setBrowserType(c.type)}
                >
                  {c.label}
                </Button>
              );
            })}
          </div>
          {browserType === 3 ? (
            <>
              <div className={css.row}>
                <Input readOnly value={fingerBrowser} placeholder="选择指纹浏览器可执行文件..." aria-label="指纹浏览器路径" />
                <Button onClick={() => void pick()}>选择文件</Button>
              </div>
              <p className={css.muted}>
                需要先下载指纹浏览器{" "}
                <Button variant="ghost" onClick={() => openLink(FINGERPRINT_BROWSER_LINKS.fingerprintChromium)}>
                  FingerprintChromium
                </Button>
                <Button variant="ghost" onClick={() => openLink(FINGERPRINT_BROWSER_LINKS.cloakBrowser)}>
                  CloakBrowser
                </Button>
              </p>
            </>
          ) : (
            <p className={css.muted}>使用系统浏览器时，指纹环境配置不会生效</p>
          )}
        </>
      )}
    </Card>
  );
}

export function DataSyncCard() {
  const watchEnable = useSettingsStore((s) => s.watchEnable);
  const watchInterval = useSettingsStore((s) => s.watchInterval);
  const [typed, setTyped] = useState(String(watchInterval));
  useEffect(() => setTyped(String(watchInterval)), [watchInterval]);

  const commit = () => {
    const next = clampWatchInterval(typed, watchInterval);
    setTyped(String(next));
    if (next !== watchInterval) void useSettingsStore.getState().setWatchInterval(next);
  };

  return (
    <Card title="数据同步">
      <div className={css.row}>
        <div className={css.rowText}>
          <strong>同步作品数据</strong>
          <span>定时从平台拉取最新作品数据并更新本地记录</span>
        </div>
        <Switch label="同步作品数据" checked={watchEnable} onCheckedChange={(v) => void useSettingsStore.getState().setWatchEnable(v)} />
      </div>
      <div className={css.row}>
        <div className={css.rowText}>
          <strong>同步间隔</strong>
          <span>{`数据拉取频率，范围 ${WATCH_INTERVAL_MIN}–${WATCH_INTERVAL_MAX} 分钟`}</span>
        </div>
        <Input
          type="number"
          aria-label="同步间隔"
          min={WATCH_INTERVAL_MIN}
          max={WATCH_INTERVAL_MAX}
          disabled={!watchEnable}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          onBlur={commit}
          style={{ width: 100 }}
        />
        <span>分钟</span>
      </div>
    </Card>
  );
}
