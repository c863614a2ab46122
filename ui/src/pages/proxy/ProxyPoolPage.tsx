import { useEffect, useState } from "react";
import { Download, Plus, Radar, Search, Upload, Link2 } from "lucide-react";
import { errorText, invoke, type Proxy } from "../../bridge";
import { Button, Dialog, EmptyState, InlineConfirm, Input } from "../../components/ui";
import {
  filterByHealth,
  healthCounts,
  healthOf,
  medianDelay,
  useProxyStore,
  type HealthFilter,
} from "../../stores/proxy";
import { fileName } from "../../editor/uploads";
import { useSettingsStore } from "../../stores/settings";
import { checkAddressProblem, delayText, formOf, proxyInputOf, SCHEMES, type ProxyFormValues } from "./checks";
import pages from "../pages.module.css";
import css from "./proxy.module.css";

export const DELETE_CONFIRM_MS = 3000;
const TEXT_FILES = "文本文件";

function ProxyFormDialog({ editing, open, onClose }: { editing: Proxy | null; open: boolean; onClose(): void }) {
  const [values, setValues] = useState<ProxyFormValues>(formOf(editing));
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    setValues(formOf(editing));
    setProblem(null);
  }, [open, editing]);
  const put = (key: keyof ProxyFormValues) => (e: { target: { value: string } }) =>
    setValues((v) => ({ ...v, [key]: e.target.value }));

  const save = async () => {
    const input = proxyInputOf(values);
    if (typeof input === "string") {
      setProblem(input);
      return;
    }
    const store = useProxyStore.getState();
    if (editing?.id != null) await store.updateProxy(editing.id, input);
    else await store.createProxy(input);
    onClose();
  };

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title={editing ? "编辑代理" : "添加代理"}>
      <div className={css.form}>
        <label className={css.label}>
          协议
          <select className={css.select} value={values.scheme} onChange={put("scheme")}>
            {SCHEMES.map((s) => (
              <option key={s} value={s}>
                {s.toUpperCase()}
              </option>
            ))}
          </select>
        </label>
        <label className={css.label}>
          主机
          <Input value={values.host} onChange={put("host")} placeholder="例如 127.0.0.1" />
        </label>
        <label className={css.label}>
          端口
          <Input value={values.port} onChange={put("port")} inputMode="numeric" placeholder="1-65535" />
        </label>
        <label className={css.label}>
          用户名
          <Input value={values.username} onChange={put("username")} autoComplete="off" />
        </label>
        <label className={css.label}>
          密码
          <Input type="password" value={values.password} onChange={put("password")} autoComplete="new-password" />
        </label>
        {problem && <span className={css.error}>{problem}</span>}
        <div className={css.footer}>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" onClick={() => void save()}>
            保存
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

function ImportDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const [path, setPath] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  useEffect(() => {
    if (open) {
      setPath(null);
      setProblem(null);
    }
  }, [open]);

  const choose = async () => {
    setProblem(null);
    try {
      const picked = await invoke("plugin:dialog|open", {
        options: { multiple: false, filters: [{ name: TEXT_FILES, extensions: ["txt", "csv", "json"] }] },
      });
      const chosen = Array.isArray(picked) ? (picked[0] ?? null) : picked;
      if (chosen) setPath(chosen);
    } catch (e) {
      setProblem(errorText(e));
    }
  };

  const run = async () => {
    if (!path) {
      setProblem("请先选择文件");
      return;
    }
    setRunning(true);
    await useProxyStore.getState().importProxies(path);
    setRunning(false);
    onClose();
  };

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title="导入代理" description="从文件批量导入代理节点">
      <div className={css.form}>
        <button type="button" className={css.chooser} onClick={() => void choose()}>
          {path ? fileName(path) : "点击选择文件"}
        </button>
        {problem && <span className={css.error}>{problem}</span>}
        <div className={css.footer}>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" disabled={!path || running} onClick={() => void run()}>
            {running ? "导入中…" : "导入"}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

function CheckAddressDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const stored = useSettingsStore((s) => s.proxyCheckAddr);
  const [text, setText] = useState(stored);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    if (open) {
      setText(stored);
      setProblem(null);
    }
  }, [open, stored]);
  const save = async () => {
    const why = checkAddressProblem(text);
    if (why) {
      setProblem(why);
      return;
    }
    onClose();
    await useSettingsStore.getState().setProxyCheckAddr(text.trim());
  };
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title="代理检测地址">
      <div className={css.form}>
        <Input aria-label="检测地址" value={text} onChange={(e) => setText(e.target.value)} />
        {problem && <span className={css.error}>{problem}</span>}
        <div className={css.footer}>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" onClick={() => void save()}>
            保存
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

function ProxyCard({ proxy, onEdit }: { proxy: Proxy; onEdit(): void }) {
  const checking = useProxyStore((s) => proxy.id != null && s.checkingIds.includes(proxy.id));
  const health = healthOf(proxy.delay);
  return (
    <article className={css.proxyCard} aria-label={`${proxy.host ?? "--"}:${proxy.port ?? "--"}`}>
      <span className={css.scheme}>{proxy.scheme || "http"}</span>
      <span className={css.address}>
        {proxy.host ?? "--"}:{proxy.port ?? "--"}
      </span>
      {proxy.username ? <span className={css.muted}>已配置认证</span> : null}
      <span className={health === "available" ? css.good : health === "unavailable" ? css.bad : css.muted}>
        {checking ? "检测中" : delayText(proxy.delay)}
      </span>
      <div className={css.actions}>
        <Button disabled={checking || proxy.id == null} onClick={() => proxy.id != null && void useProxyStore.getState().checkProxy(proxy.id)}>
          检测
        </Button>
        <Button onClick={onEdit}>编辑</Button>
        <InlineConfirm
          label="删除"
          question="删除?"
          lapseMs={DELETE_CONFIRM_MS}
          onConfirm={() => proxy.id != null && void useProxyStore.getState().deleteProxy(proxy.id)}
        />
      </div>
    </article>
  );
}

const GROUPS: { key: Exclude<HealthFilter, "">; label: string }[] = [
  { key: "available", label: "可用" },
  { key: "unavailable", label: "不可用" },
  { key: "unchecked", label: "未检测" },
];

export default function ProxyPoolPage() {
  const list = useProxyStore((s) => s.list);
  const error = useProxyStore((s) => s.error);
  const keyword = useProxyStore((s) => s.filter.keyword);
  const health = useProxyStore((s) => s.filter.health);
  const isChecking = useProxyStore((s) => s.isChecking);
  const [form, setForm] = useState<{ open: boolean; editing: Proxy | null }>({ open: false, editing: null });
  const [importing, setImporting] = useState(false);
  const [addressOpen, setAddressOpen] = useState(false);

  useEffect(() => {
    void useProxyStore.getState().fetchProxies();
    void useSettingsStore.getState().loadBrowserConfig();
  }, []);

  const exportPool = async () => {
    let path: string | null;
    try {
      path = await invoke("plugin:dialog|save", { options: { filters: [{ name: TEXT_FILES, extensions: ["txt"] }] } });
    } catch {
      return;
    }
    if (path) await useProxyStore.getState().exportProxies(path);
  };

  const counts = healthCounts(list);
  const median = medianDelay(list);
  const shown = filterByHealth(list, health);

  return (
    <div className={pages.page}>
      <div className={pages.pageHeader}>
        <h1 className={pages.pageTitle}>代理池</h1>
        <div className={css.actions}>
          <Button onClick={() => setAddressOpen(true)}>
            <Link2 size={14} />
            检测地址
          </Button>
          <Button busy={isChecking} disabled={list.length === 0} onClick={() => void useProxyStore.getState().batchCheck()}>
            <Radar size={14} />
            全部检测
          </Button>
          <Button onClick={() => setImporting(true)}>
            <Upload size={14} />
            导入
          </Button>
          <Button onClick={() => void exportPool()}>
            <Download size={14} />
            导出
          </Button>
          <Button variant="primary" onClick={() => setForm({ open: true, editing: null })}>
            <Plus size={14} />
            添加代理
          </Button>
        </div>
      </div>

      <div className={css.stats}>
        <div className={css.stat}>
          <strong>{counts.total}</strong>
          <span>总数</span>
        </div>
        {GROUPS.map((g) => (
          <button
            key={g.key}
            type="button"
            className={css.stat}
            aria-pressed={health === g.key}
            onClick={() => useProxyStore.getState().setHealth(g.key)}
          >
            <strong>{counts[g.key]}</strong>
            <span>{g.label}</span>
          </button>
        ))}
        {median != null && (
          <div className={css.stat}>
            <strong>{median}ms</strong>
            <span>中位延迟</span>
          </div>
        )}
      </div>

      <form
        className={css.search}
        onSubmit={(e) => {
          e.preventDefault();
          void useProxyStore.getState().fetchProxies();
        }}
      >
        <Search size={16} aria-hidden />
        <Input
          aria-label="搜索代理"
          placeholder="搜索主机 / 端口…"
          value={keyword}
          onChange={(e) => useProxyStore.getState().setKeyword(e.target.value)}
        />
      </form>

      {error && (
        <div role="alert" className={css.banner}>
          {error}
        </div>
      )}

      {list.length === 0 ? (
        <EmptyState>
          暂无代理节点
          <br />
          点击右上角按钮添加或导入代理
        </EmptyState>
      ) : shown.length === 0 ? (
        <EmptyState>
          当前筛选无结果
          <br />
          尝试切换健康状态筛选
        </EmptyState>
      ) : (
        <div className={css.cards}>
          {shown.map((p, i) => (
            <ProxyCard key={p.id ?? `i${i}`} proxy={p} onEdit={() => setForm({ open: true, editing: p })} />
          ))}
        </div>
      )}

      <ProxyFormDialog open={form.open} editing={form.editing} onClose={() => setForm({ open: false, editing: null })} />
      <ImportDialog open={importing} onClose={() => setImporting(false)} />
      <CheckAddressDialog open={addressOpen} onClose={() => setAddressOpen(false)} />
    </div>
  );
}
