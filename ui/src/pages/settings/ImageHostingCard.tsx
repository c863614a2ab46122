import { useEffect, useState } from "react";
import { errorText, invoke } from "../../bridge";
import { Button, Card, Field, Input, Switch } from "../../components/ui";
import {
  defaultForm,
  formFromRecord,
  hasStoredCredential,
  PICGO_DEFAULT_URL,
  requestBody,
  SMMS_NAME,
  testResultSchema,
  validateForm,
  type ImageHostingForm,
  type Provider,
} from "./imageHosting";
import css from "../pages.module.css";

const PROVIDER_CHOICES: { value: Provider; label: string; description: string }[] = [
  { value: "github", label: "GitHub", description: "公开仓库，可选 jsDelivr CDN" },
  { value: "s3", label: "S3 / OSS", description: "兼容阿里云 OSS、AWS S3 等" },
  { value: "smms", label: SMMS_NAME, description: "Token 直传公共图床" },
  { value: "picgo", label: "PicGo", description: "连接本机 PicGo Server" },
];

type Message = { kind: "success" | "error"; text: string } | null;
type Busy = "saving" | "testing" | "clearing" | null;

const CONFIGURED = "已配置，留空保持不变";


function errorOf(e: unknown): string {
  if (e && typeof e === "object" && "issues" in e) {
    const issues = (e as { issues: { message: string }[] }).issues;
    return issues.map((i) => i.message).join("; ");
  }
  return errorText(e);
}

export function ImageHostingCard() {
  const [form, setForm] = useState<ImageHostingForm>(defaultForm);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState<Busy>(null);
  const [message, setMessage] = useState<Message>(null);

  useEffect(() => {
    let left = false;
    invoke("get_image_hosting_config")
      .then((record) => {
        if (!left) setForm(formFromRecord(record));
      })
      .catch((e) => {
        if (!left) setMessage({ kind: "error", text: `加载图床配置失败：${errorOf(e)}` });
      })
      .finally(() => {
        if (!left) setLoading(false);
      });
    return () => {
      left = true;
    };
  }, []);

  const put = <K extends "github" | "s3" | "smms" | "picgo">(group: K, key: keyof ImageHostingForm[K], value: unknown) =>
    setForm((f) => ({ ...f, [group]: { ...f[group], [key]: value } }));
  const text = <K extends "github" | "s3" | "smms" | "picgo">(group: K, key: keyof ImageHostingForm[K]) => ({
    value: String(form[group][key] ?? ""),
    onChange: (e: { target: { value: string } }) => put(group, key, e.target.value),
  });

  const run = async (kind: Exclude<Busy, null>, work: () => Promise<Message>, failPrefix: string) => {
    setBusy(kind);
    setMessage(null);
    try {
      setMessage(await work());
    } catch (e) {
      setMessage({ kind: "error", text: `${failPrefix}${errorOf(e)}` });
    } finally {
      setBusy(null);
    }
  };

  const save = () => {
    const problem = validateForm(form);
    if (problem) return setMessage({ kind: "error", text: problem });
    void run(
      "saving",
      async () => {
        const saved = formFromRecord(await invoke("save_image_hosting_config", { body: requestBody(form) }));
        setForm(saved);
        return {
          kind: "success",
          text: saved.enabled ? "图床配置已保存，仅新插入的图片会上传到公网图床" : "已切换为本地图库，新插入的图片将保存在本机",
        };
      },
      "保存失败：",
    );
  };

  const test = () => {
    const trial = { ...form, enabled: true };
    const problem = validateForm(trial);
    if (problem) return setMessage({ kind: "error", text: problem });
    void run(
      "testing",
      async () => {
        const result = testResultSchema.parse(await invoke("test_image_hosting_config", { body: requestBody(trial) }));
        return { kind: "success", text: `测试图片上传成功：${result.url}` };
      },
      "测试失败：",
    );
  };

  const clear = () =>
    void run(
      "clearing",
      async () => {
        setForm(formFromRecord(await invoke("save_image_hosting_config", { body: requestBody(form, true) })));
        return { kind: "success", text: "已清除全部图床凭据，图床已关闭" };
      },
      "清除失败：",
    );

  // The first load counts as busy: a save before it would overwrite settings the card never read.
  const anyBusy = busy !== null || loading;
  const g = form.github;
  const s = form.s3;
  return (
    <Card title="图床配置">
      <div className={css.row}>
        <div className={css.rowText}>
          <strong>使用公网图床</strong>
          <span>启用后，仅新粘贴和插入的正文图片会上传到公网；已有的本地图库图片保持不变。</span>
        </div>
        <Switch
          label="使用公网图床"
          checked={form.enabled}
          disabled={loading}
          onCheckedChange={(enabled) => {
            setForm((f) => ({ ...f, enabled }));
            setMessage(null);
          }}
        />
      </div>
      {!form.enabled && (
        <p className={css.muted}>
          当前使用本地图库。图片会以 127.0.0.1 地址保存在本机，发布时由应用读取并上传；无需配置公网图床也可以正常发布。
        </p>
      )}
      <div role="radiogroup" aria-label="图床服务" className={css.tiles}>
        {PROVIDER_CHOICES.map((p) => (
          <Button
            key={p.value}
            role="radio"
            aria-checked={form.provider === p.value}
            variant={form.provider === p.value ? "primary" : "default"}
            onClick={() => {
              setForm((f) => ({ ...f, provider: p.value }));
              setMessage(null);
            }}
          >
            <span style={{ display: "grid" }}>
              <strong>{p.label}</strong>
              <small>{p.description}</small>
            </span>
          </Button>
        ))}
      </div>
      {form.provider === "github" && (
        <>
          <Field label="用户名 / 组织">
            <Input {...text("github", "owner")} />
          </Field>
          <Field label="公开仓库">
            <Input {...text("github", "repo")} />
          </Field>
          <Field label="分支">
            <Input {...text("github", "branch")} />
          </Field>
          <Field label="目录前缀">
            <Input {...text("github", "path_prefix")} />
          </Field>
          <Field label="自定义域名（可选）">
            <Input {...text("github", "custom_domain")} />
          </Field>
          <Field label="Personal Access Token" hint="需要仓库 Contents 写权限；Token 不会返回到 WebView。">
            <Input type="password" placeholder={g.token_configured ? CONFIGURED : undefined} {...text("github", "token")} />
          </Field>
          <div className={css.row}>
            <span>使用 jsDelivr 公网地址</span>
            <Switch label="使用 jsDelivr 公网地址" checked={g.use_jsdelivr} onCheckedChange={(v) => put("github", "use_jsdelivr", v)} />
          </div>
        </>
      )}
      {form.provider === "s3" && (
        <>
          <Field label="Endpoint（可选）">
            <Input {...text("s3", "endpoint")} />
          </Field>
          <Field label="Region">
            <Input {...text("s3", "region")} />
          </Field>
          <Field label="Bucket">
            <Input {...text("s3", "bucket")} />
          </Field>
          <Field label="目录前缀">
            <Input {...text("s3", "path_prefix")} />
          </Field>
          <Field label="自定义域名（可选）">
            <Input {...text("s3", "custom_domain")} />
          </Field>
          <Field label="Access Key ID">
            <Input type="password" placeholder={s.access_key_configured ? CONFIGURED : undefined} {...text("s3", "access_key_id")} />
          </Field>
          <Field label="Secret Access Key">
            <Input type="password" placeholder={s.secret_configured ? CONFIGURED : undefined} {...text("s3", "secret_access_key")} />
          </Field>
          <Field label="Session Token（可选）">
            <Input type="password" {...text("s3", "session_token")} />
          </Field>
          <div className={css.row}>
            <span>强制 Path Style</span>
            <Switch label="强制 Path Style" checked={s.force_path_style} onCheckedChange={(v) => put("s3", "force_path_style", v)} />
          </div>
        </>
      )}
      {form.provider === "smms" && (
        <Field label={`${SMMS_NAME} API Token`} hint="Token 仅加密保存在本机，不会返回到 WebView。">
          <Input
            type="password"
            placeholder={form.smms.token_configured ? CONFIGURED : undefined}
            {...text("smms", "token")}
          />
        </Field>
      )}
      {form.provider === "picgo" && (
        <Field
          label="PicGo Server 地址"
          hint="需先启动 PicGo 并开启 Server；也可填写完整的 /upload 地址。上传到哪个图床由 PicGo 自身设置决定。"
        >
          <Input placeholder={PICGO_DEFAULT_URL} {...text("picgo", "base_url")} />
        </Field>
      )}
      {message && (
        <div role={message.kind === "error" ? "alert" : "status"} className={message.kind === "error" ? css.fail : css.ok}>
          {message.text}
        </div>
      )}
      <div className={css.buttons}>
        {hasStoredCredential(form) && (
          <Button variant="danger" disabled={anyBusy} onClick={clear}>
            {busy === "clearing" ? "清除中…" : "清除全部凭据"}
          </Button>
        )}
        <Button disabled={anyBusy} onClick={test}>
          {busy === "testing" ? "上传中…" : "上传测试图"}
        </Button>
        <Button variant="primary" disabled={anyBusy} onClick={save}>
          {busy === "saving" ? "保存中…" : "保存配置"}
        </Button>
      </div>
    </Card>
  );
}
