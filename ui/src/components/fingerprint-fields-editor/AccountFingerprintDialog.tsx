import { useEffect, useState } from "react";
import { errorText, invoke, type LocaleProxyArgs, type Proxy } from "../../bridge";
import { proxyLabel, useProxyStore } from "../../stores/proxy";
import { Button, Dialog } from "../ui";
import { emptyForm, flagsFromForm, formFromFlags, formFromTemplate, type FingerprintForm } from "./form";
import { useFingerprintTemplateStore } from "./store";
import { FingerprintFieldsEditor, Field, GuideLink } from "./FieldsEditor";
import css from "./fingerprint.module.css";

// What the dialog needs of an account.
export interface FingerprintAccount {
  id: number;
  name?: string | null;
  proxy_id?: number | null;
  fingerprint?: number | null;
}

const NO_TEMPLATE = "";

export function localeArgs(p: Proxy): LocaleProxyArgs {
  const args: LocaleProxyArgs = { scheme: p.scheme || "http", host: p.host ?? "", port: p.port ?? 0 };
  if (p.username != null) args.username = p.username;
  if (p.password != null) args.password = p.password;
  return args;
}

// The account dialog "指纹环境": fills the form from the account's flags, offers the templates and a
// locale lookup through the bound proxy, and stores the result as the account's flags.
export function AccountFingerprintDialog({
  account,
  flags,
  open,
  onOpenChange,
  onSaved,
}: {
  account: FingerprintAccount;
  flags: string | null | undefined;
  open: boolean;
  onOpenChange(open: boolean): void;
  onSaved(): void | Promise<void>;
}) {
  const templates = useFingerprintTemplateStore((s) => s.list);
  const proxies = useProxyStore((s) => s.list);
  const [form, setForm] = useState<FingerprintForm>(emptyForm);
  const [choice, setChoice] = useState(NO_TEMPLATE);
  const [advanced, setAdvanced] = useState(true);
  const [detecting, setDetecting] = useState(false);
  const [detectError, setDetectError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const hasProxyBinding = account.proxy_id != null && account.proxy_id !== 0;

  useEffect(() => {
    if (!open) return;
    setForm(formFromFlags(flags));
    setChoice(NO_TEMPLATE);
    setAdvanced(true);
    setError(null);
    setDetectError(null);
    void useFingerprintTemplateStore.getState().fetchTemplates();
    if (hasProxyBinding) void useProxyStore.getState().fetchProxies();
  }, [open, flags, hasProxyBinding]);

  const proxy = hasProxyBinding ? proxies.find((p) => p.id === account.proxy_id) : undefined;

  const pick = (id: string) => {
    setChoice(id);
    const t = templates.find((x) => x.id === id);
    if (t) setForm(formFromTemplate(t));
  };

  const detect = async () => {
    if (!proxy) return;
    setDetecting(true);
    setDetectError(null);
    try {
      const found = await invoke("detect_locale_via_proxy", localeArgs(proxy));
      setForm((f) => ({ ...f, lang: found.lang, accept_lang: found.accept_lang, timezone: found.timezone }));
      setAdvanced(true);
    } catch (e) {
      setDetectError(`自动检测失败：${errorText(e)}`);
    } finally {
      setDetecting(false);
    }
  };

  const store = async (value: Record<string, unknown>) => {
    setSaving(true);
    setError(null);
    try {
      await invoke("set_account_fingerprint", { aid: account.id, flags: value });
      await onSaved();
      onOpenChange(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const proxyLine = (
    <div className={css.section}>
      <div className={css.inline}>
        <span>{proxy ? proxyLabel(proxy) : "未使用代理"}</span>
        {proxy && (
          <Button disabled={detecting} onClick={() => void detect()}>
            {detecting ? "检测中…" : "自动检测"}
          </Button>
        )}
      </div>
      <span className={css.hint}>
        {proxy ? "点击右侧按钮，通过代理自动检测生成语言和时区" : "绑定代理后，可点击右侧按钮自动检测生成语言和时区"}
      </span>
      {detectError && <span className={css.error}>{detectError}</span>}
    </div>
  );

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="指纹环境" description={account.name || "未命名账号"}>
      <div className={css.fields}>
        <Field label="选择模板">
          <select className={css.select} value={choice} onChange={(e) => pick(e.target.value)}>
            <option value={NO_TEMPLATE}>不使用模板（手动配置）</option>
            {templates.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </Field>
        <FingerprintFieldsEditor
          value={form}
          onChange={setForm}
          advancedOpen={advanced}
          onAdvancedOpenChange={setAdvanced}
          common={proxyLine}
        />
        {error && <span className={css.error}>{error}</span>}
        <div className={css.actions}>
          <GuideLink />
          {account.fingerprint != null && account.fingerprint > 0 && (
            <Button variant="danger" disabled={saving} onClick={() => void store({})}>
              清空配置
            </Button>
          )}
          <Button variant="primary" busy={saving} onClick={() => void store(flagsFromForm(form))}>
            保存
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
