import { useEffect, useState, type ReactNode } from "react";
import { Monitor, Moon, Sun } from "lucide-react";
import { errorText, invoke, type Theme } from "../../bridge";
import { Button, Card, Switch, toast } from "../../components/ui";
import { LINKS } from "../../links";
import { useSettingsStore } from "../../stores/settings";
import { migrationSummary } from "./summary";
import {
  AiServiceCard,
  AppUpdateControls,
  BackendComponentsCard,
  BrowserCard,
  DataSyncCard,
  ImageHostingCard,
  PandocCard,
  WebhookCard,
} from "./slots";
import css from "../pages.module.css";

const DATA_FILTER = { name: "Quorvane 数据文件", extensions: ["qvd"] };

const THEMES: { value: Theme; label: string; line: string; icon: typeof Sun }[] = [
  { value: "light", label: "浅色", line: "明亮清新", icon: Sun },
  { value: "dark", label: "深色", line: "深邃护眼", icon: Moon },
  { value: "system", label: "跟随系统", line: "自动适配", icon: Monitor },
];

function AppearanceCard() {
  const theme = useSettingsStore((s) => s.theme);
  return (
    <Card title="外观">
      <div role="group" aria-label="主题选择" className={css.themes}>
        {THEMES.map((t) => (
          <button
            key={t.value}
            type="button"
            className={css.themeButton}
            aria-pressed={theme === t.value}
            onClick={() => void useSettingsStore.getState().setTheme(t.value)}
          >
            <t.icon size={20} aria-hidden />
            <strong>{t.label}</strong>
            <span className={css.muted}>{t.line}</span>
            {theme === t.value && <span className={css.themeDot} aria-hidden />}
          </button>
        ))}
      </div>
    </Card>
  );
}

function Row({ title, line, children, result }: { title: string; line: string; children: ReactNode; result?: ReactNode }) {
  return (
    <div className={css.row}>
      <div className={css.rowText}>
        <strong>{title}</strong>
        <span>{line}</span>
        {result}
      </div>
      {children}
    </div>
  );
}

function BehaviourCard() {
  const autostart = useSettingsStore((s) => s.autostart);
  const closeToTray = useSettingsStore((s) => s.closeToTray);
  return (
    <Card title="行为">
      <Row title="开机自启" line="开机时自动启动 Quorvane">
        <Switch label="开机自启" checked={autostart} onCheckedChange={(v) => void useSettingsStore.getState().setAutostart(v)} />
      </Row>
      <Row title="关闭时最小化到托盘" line="点击关闭按钮时隐藏窗口，程序继续在托盘运行">
        <Switch
          label="关闭时最小化到托盘"
          checked={closeToTray}
          onCheckedChange={(v) => void useSettingsStore.getState().setCloseToTray(v)}
        />
      </Row>
    </Card>
  );
}

type RowResult = { ok: boolean; text: string } | null;

function ResultLine({ result }: { result: RowResult }) {
  if (!result) return null;
  return <span className={result.ok ? css.ok : css.fail}>{result.text}</span>;
}

function MigrationCard() {
  const [running, setRunning] = useState<"export" | "import" | null>(null);
  const [exportResult, setExportResult] = useState<RowResult>(null);
  const [importResult, setImportResult] = useState<RowResult>(null);
  const [dirError, setDirError] = useState<string | null>(null);

  const run = async (kind: "export" | "import") => {
    let path: string | null;
    try {
      if (kind === "export") {
        path = await invoke("plugin:dialog|save", {
          options: { title: "选择导出路径", defaultPath: "quorvane-data.qvd", filters: [DATA_FILTER] },
        });
      } else {
        const picked = await invoke("plugin:dialog|open", {
          options: { title: "选择导入文件", multiple: false, filters: [DATA_FILTER] },
        });
        path = Array.isArray(picked) ? (picked[0] ?? null) : picked;
      }
    } catch {
      return;
    }
    if (!path) return;
    const setResult = kind === "export" ? setExportResult : setImportResult;
    setRunning(kind);
    setResult(null);
    try {
      const r = await invoke(kind === "export" ? "sys_export" : "sys_import", { path });
      setResult({ ok: true, text: migrationSummary(kind === "export" ? "导出" : "导入", r) });
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    } finally {
      setRunning(null);
    }
  };

  const openDir = async () => {
    setDirError(null);
    try {
      await invoke("open_data_dir");
    } catch (error) {
      setDirError(errorText(error));
    }
  };

  const busy = running !== null;
  return (
    <Card title="数据迁移">
      <Row title="导出数据" line="将账号、文章、代理等配置保存为 .qvd 文件" result={<ResultLine result={exportResult} />}>
        <Button disabled={busy} busy={running === "export"} onClick={() => void run("export")}>
          {running === "export" ? "导出中..." : "导出"}
        </Button>
      </Row>
      <Row title="导入数据" line="从 .qvd 文件恢复，同名数据将被覆盖" result={<ResultLine result={importResult} />}>
        <Button disabled={busy} busy={running === "import"} onClick={() => void run("import")}>
          {running === "import" ? "导入中..." : "导入"}
        </Button>
      </Row>
      <Row
        title="数据目录"
        line="在文件管理器中打开本地数据存储位置"
        result={dirError ? <span className={css.fail}>{dirError}</span> : null}
      >
        <Button disabled={busy} onClick={() => void openDir()}>
          打开
        </Button>
      </Row>
      <details className={css.guide}>
        <summary>注意事项与手动迁移指南</summary>
        <p>以下内容不包含在导出文件中：</p>
        <ul>
          <li>发布记录（不支持导出）</li>
          <li>媒体资源（图片、视频等需手动拷贝）</li>
        </ul>
        <p>手动拷贝数据目录步骤：</p>
        <ol>
          <li>关闭当前设备和目标设备上的 Quorvane</li>
          <li>
            将整个数据目录拷贝到目标设备的 <code>.Quorvane</code> 目录
          </li>
          <li>在目标设备上重新启动 Quorvane</li>
        </ol>
        <p>各平台默认路径：</p>
        <ul>
          <li>macOS: ~/.Quorvane/</li>
          <li>Windows: %USERPROFILE%\.Quorvane\</li>
          <li>Linux: ~/.Quorvane/</li>
        </ul>
        <p className={css.fail}>手动拷贝会覆盖目标设备的全部数据且不可逆，请先在目标设备上导出备份。</p>
      </details>
    </Card>
  );
}

function HelpCard() {
  const open = (url: string) => invoke("open_external_url", { url }).catch((e) => toast.error(errorText(e)));
  return (
    <Card title="帮助与反馈">
      <strong>问题反馈</strong>
      <p className={css.muted}>遇到 Bug 或有功能建议？欢迎通过以下渠道提交反馈</p>
      <div className={css.buttons}>
        <Button onClick={() => open(LINKS.githubIssues)}>GitHub Issues</Button>
        <Button onClick={() => open(LINKS.giteeIssues)}>Gitee Issues</Button>
      </div>
      <strong>官方资源</strong>
      <p className={css.muted}>查看产品介绍、功能说明和使用教程</p>
      <div className={css.buttons}>
        <Button onClick={() => open(LINKS.website)}>访问官网</Button>
        <Button onClick={() => open(LINKS.manual)}>使用手册</Button>
        <Button onClick={() => open(LINKS.mcpServer)}>MCP 服务</Button>
      </div>
    </Card>
  );
}

function AboutCard() {
  const version = useSettingsStore((s) => s.appVersion);
  return (
    <Card title="关于">
      <Row title="当前版本" line="">
        <span>{version ? `v${version}` : "—"}</span>
      </Row>
      <AppUpdateControls />
    </Card>
  );
}

export default function SettingsPage() {
  useEffect(() => {
    const s = useSettingsStore.getState();
    void s.loadSettings();
    void s.loadAppVersion();
  }, []);

  const cards = [
    <AppearanceCard key="appearance" />,
    <AiServiceCard key="ai" />,
    <ImageHostingCard key="image-hosting" />,
    <BrowserCard key="browser" />,
    <DataSyncCard key="data-sync" />,
    <WebhookCard key="webhook" />,
    <BehaviourCard key="behaviour" />,
    <MigrationCard key="migration" />,
    <HelpCard key="help" />,
    <AboutCard key="about" />,
    <BackendComponentsCard key="backend" />,
    <PandocCard key="pandoc" />,
  ];

  return (
    <div className={css.page}>
      <h1 className={css.pageTitle}>设置</h1>
      <p className={css.muted}>管理应用偏好、浏览器配置与数据</p>
      <div className={css.grid}>
        {cards.map((card, i) => (
          <div key={card.key} className={css.appear} style={{ animationDelay: `${i * 0.06}s` }}>
            {card}
          </div>
        ))}
      </div>
    </div>
  );
}
