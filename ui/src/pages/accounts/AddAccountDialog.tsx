import { useState } from "react";
import { errorText, invoke, type Platform, type Proxy } from "../../bridge";
import { Button, Dialog, Input } from "../../components/ui";
import { PlatformIcon } from "../../components/account-filter";
import { useAccountStore } from "../../stores/accounts";
import { OAUTH_PLAT_TYPES, PLATFORM_SUPPORTED } from "../../stores/platforms";
import { isValidManualProxy, MANUAL_PROXY_EXAMPLE, poolProxyAddress, proxyOptionLabel } from "./rules";
import css from "./accounts.module.css";

type Mode = "none" | "pool" | "manual";

const OAUTH_NOTE = " 采用 OAuth 授权(需设置代理)：确认后将打开浏览器完成授权，授权完成后自动返回（最长 5 分钟）";

export function AddAccountDialog({
  open,
  onOpenChange,
  platforms,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  platforms: Platform[];
}) {
  const supported = platforms.filter((p) => p.status === PLATFORM_SUPPORTED);
  const [platformId, setPlatformId] = useState<number | null>(null);
  const [mode, setMode] = useState<Mode>("none");
  const [pool, setPool] = useState<Proxy[] | null>(null);
  const [poolLoading, setPoolLoading] = useState(false);
  const [poolId, setPoolId] = useState<number | null>(null);
  const [manual, setManual] = useState("");
  const [running, setRunning] = useState<"login" | "oauth" | null>(null);
  const [error, setError] = useState<string | null>(null);

  const platform = supported.find((p) => p.id === platformId);
  const isOAuth = OAUTH_PLAT_TYPES.includes(platform?.plat_type ?? "");
  const chosenPool = pool?.find((p) => p.id === poolId);

  const proxy: { valid: boolean; address?: string } =
    mode === "none"
      ? { valid: true }
      : mode === "pool"
        ? chosenPool
          ? { valid: true, address: poolProxyAddress(chosenPool) }
          : { valid: false }
        : isValidManualProxy(manual)
          ? { valid: true, address: manual.trim() }
          : { valid: false };

  const close = () => {
    setPlatformId(null);
    setError(null);
    onOpenChange(false);
  };

  const chooseMode = async (next: Mode) => {
    setMode(next);
    if (next !== "pool" || pool !== null) return;
    setPoolLoading(true);
    let list: Proxy[] = [];
    try {
      list = await invoke("get_proxies", { keyword: null, health: null });
    } catch {
      // A pool that cannot be read is offered as empty.
    }
    setPool(list);
    setPoolId(list.find((p) => p.id != null)?.id ?? null);
    setPoolLoading(false);
  };

  const confirm = async () => {
    if (!platform || platform.id == null) return;
    setError(null);
    const store = useAccountStore.getState();
    if (isOAuth) {
      setRunning("oauth");
      try {
        await store.oauthLogin(platform.plat_type ?? "", proxy.address);
        close();
      } catch (e) {
        setError(errorText(e));
      } finally {
        setRunning(null);
      }
      return;
    }
    setRunning("login");
    await store.loginAccount(proxy.address === undefined ? { platformId: platform.id } : { platformId: platform.id, proxy: proxy.address });
    setRunning(null);
    close();
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => (next ? onOpenChange(true) : running === null && close())}
      title="添加账号"
      description="选择要登录的平台，确认后将自动打开浏览器完成登录"
    >
      <div className={css.scroll}>
        {supported.length === 0 ? (
          <p className={css.hint}>暂无可用平台</p>
        ) : (
          <div className={css.platformGrid} role="listbox" aria-label="平台">
            {supported.map((p) => (
              <button
                key={p.id ?? p.name}
                type="button"
                role="option"
                aria-selected={p.id === platformId}
                className={`${css.option} ${p.id === platformId ? css.optionActive : ""}`}
                onClick={() => setPlatformId(p.id ?? null)}
              >
                <span className={css.smallIcon}>{p.icon && <PlatformIcon icon={p.icon} />}</span>
                {p.name || "未知平台"}
              </button>
            ))}
          </div>
        )}
        {isOAuth && (
          <p className={css.hint}>
            {platform?.plat_type === "youtube" ? "YouTube" : "X"}
            {OAUTH_NOTE}
          </p>
        )}

        <div className={css.divider}>代理（可选）</div>
        <div className={css.modes} role="radiogroup" aria-label="代理（可选）">
          {(
            [
              ["none", "不使用"],
              ["pool", "代理池"],
              ["manual", "手动输入"],
            ] as [Mode, string][]
          ).map(([m, label]) => (
            <Button key={m} role="radio" aria-checked={mode === m} variant={mode === m ? "primary" : "default"} onClick={() => void chooseMode(m)}>
              {label}
            </Button>
          ))}
        </div>
        {mode === "pool" &&
          (poolLoading ? (
            <p className={css.hint}>加载代理列表…</p>
          ) : pool && pool.length > 0 ? (
            <select
              aria-label="代理池"
              className={css.editor}
              value={poolId ?? ""}
              onChange={(e) => setPoolId(e.target.value === "" ? null : Number(e.target.value))}
            >
              {pool
                .filter((p) => p.id != null)
                .map((p) => (
                  <option key={p.id} value={p.id!}>
                    {proxyOptionLabel(p)}
                  </option>
                ))}
            </select>
          ) : (
            <p className={css.hint}>暂无可用代理，请先在「代理池」中添加</p>
          ))}
        {mode === "manual" && (
          <>
            <Input aria-label="代理地址" placeholder={MANUAL_PROXY_EXAMPLE} value={manual} onChange={(e) => setManual(e.target.value)} />
            {manual.trim() !== "" && !proxy.valid && <p className={css.error}>格式不正确，示例：{MANUAL_PROXY_EXAMPLE}</p>}
          </>
        )}
        {error && <p className={css.error}>{error}</p>}
      </div>
      <div className={css.dialogFoot}>
        <Button variant="ghost" onClick={close} disabled={running !== null}>
          取消
        </Button>
        <Button variant="primary" onClick={() => void confirm()} disabled={!platform || !proxy.valid || running !== null}>
          {running === "oauth" ? "等待授权完成…" : running === "login" ? "登录中…" : "确认登录"}
        </Button>
      </div>
    </Dialog>
  );
}
