import { useEffect, useState } from "react";
import { errorText, invoke } from "../../bridge";
import { Button, Card, Field, Input, Select, Switch } from "../../components/ui";
import { WEBHOOK_PROVIDERS, webhookBody, webhookFormOf, type WebhookForm } from "./webhook";
import css from "../pages.module.css";

type Message = { kind: "success" | "error"; text: string } | null;

export function WebhookCard() {
  const [form, setForm] = useState<WebhookForm>(webhookFormOf(null));
  const [loading, setLoading] = useState(true);
  // Save and test are independent: each keeps its own flag so one ending does not re-enable the other.
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [message, setMessage] = useState<Message>(null);
  // The signing key is a secret: hidden unless asked for.
  const [showSecret, setShowSecret] = useState(false);

  useEffect(() => {
    let left = false;
    invoke("get_webhook_config")
      .then((r) => !left && setForm(webhookFormOf(r)))
      .catch((e) => !left && setMessage({ kind: "error", text: `加载 Webhook 配置失败：${errorText(e)}` }))
      .finally(() => !left && setLoading(false));
    return () => {
      left = true;
    };
  }, []);

  const second = WEBHOOK_PROVIDERS.find((p) => p.value === form.provider)!;
  const save = async () => {
    setSaving(true);
    try {
      setForm(webhookFormOf(await invoke("save_webhook_config", { body: webhookBody(form) })));
      setMessage({ kind: "success", text: "Webhook 配置已保存" });
    } catch (e) {
      setMessage({ kind: "error", text: `保存失败：${errorText(e)}` });
    } finally {
      setSaving(false);
    }
  };
  const test = async () => {
    setTesting(true);
    try {
      await invoke("test_webhook");
      setMessage({ kind: "success", text: "测试消息已发送" });
    } catch (e) {
      setMessage({ kind: "error", text: `测试失败：${errorText(e)}` });
    } finally {
      setTesting(false);
    }
  };

  return (
    <Card title="Webhook 通知">
      <div className={css.row}>
        <span className={css.rowText}>
          <strong>启用推送</strong>
        </span>
        <Switch
          label="启用推送"
          checked={form.enabled}
          disabled={loading}
          onCheckedChange={(enabled) => setForm((f) => ({ ...f, enabled }))}
        />
      </div>
      <Field label="平台">
        <Select
          value={form.provider}
          disabled={loading}
          onChange={(e) => {
            const provider = e.target.value as WebhookForm["provider"];
            setForm((f) => ({ ...f, provider, secret: provider === "feishu" ? "" : f.secret }));
          }}
        >
          {WEBHOOK_PROVIDERS.map((p) => (
            <option key={p.value} value={p.value}>
              {p.label}
            </option>
          ))}
        </Select>
      </Field>
      <Field label="Webhook URL">
        <Input value={form.url} disabled={loading} onChange={(e) => setForm((f) => ({ ...f, url: e.target.value }))} />
      </Field>
      <div className={css.inlineField}>
        <Field label={second.second}>
          <Input
            type={showSecret || form.provider === "telegram" ? "text" : "password"}
            value={form.secret}
            disabled={loading || form.provider === "feishu"}
            onChange={(e) => setForm((f) => ({ ...f, secret: e.target.value }))}
          />
        </Field>
        {form.provider === "dingtalk" && (
          <Button disabled={loading} onClick={() => setShowSecret(!showSecret)}>
            {showSecret ? "隐藏" : "显示"}
          </Button>
        )}
      </div>
      <div className={css.row}>
        <Button variant="primary" disabled={loading || saving} onClick={() => void save()}>
          {saving ? "保存中..." : "保存配置"}
        </Button>
        <Button disabled={loading || testing || form.url.trim() === ""} onClick={() => void test()}>
          {testing ? "发送中..." : "发送测试"}
        </Button>
      </div>
      {message && <p role={message.kind === "error" ? "alert" : "status"}>{message.text}</p>}
    </Card>
  );
}
