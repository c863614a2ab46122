import { useEffect, useState } from "react";
import type { Account } from "../../bridge";
import { Button, Dialog } from "../../components/ui";
import { useAccountStore } from "../../stores/accounts";
import { useProxyStore } from "../../stores/proxy";
import { hasProxy, proxyOptionLabel } from "./rules";
import css from "./accounts.module.css";

export function BindProxyDialog({ account, onClose }: { account: Account; onClose(): void }) {
  const { list, isLoading, error } = useProxyStore();
  const [selected, setSelected] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void useProxyStore.getState().fetchProxies();
  }, []);
  const proxies = list.filter((p) => p.id != null);
  useEffect(() => {
    if (selected !== null || proxies.length === 0) return;
    const bound = proxies.find((p) => p.id === account.proxy_id);
    setSelected((bound ?? proxies[0]).id ?? null);
  }, [proxies, selected, account.proxy_id]);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    await action();
    setBusy(false);
    onClose();
  };
  const aid = account.id ?? 0;

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && onClose()}
      title="绑定代理"
      description={`为「${account.name || "未命名账号"}」选择代理节点`}
    >
      {isLoading && proxies.length === 0 ? (
        <p className={css.hint}>加载代理列表…</p>
      ) : error ? (
        <p className={css.error}>{error}</p>
      ) : proxies.length === 0 ? (
        <div>
          <p>暂无可用代理</p>
          <p className={css.hint}>请先在「代理池」中添加代理</p>
        </div>
      ) : (
        <div className={css.list} role="radiogroup" aria-label="代理">
          {proxies.map((p) => (
            <label key={p.id} className={`${css.option} ${selected === p.id ? css.optionActive : ""}`}>
              <input type="radio" name="proxy" checked={selected === p.id} onChange={() => setSelected(p.id ?? null)} />
              {proxyOptionLabel(p)}
            </label>
          ))}
        </div>
      )}
      <div className={css.dialogFoot}>
        {hasProxy(account) && (
          <Button variant="danger" disabled={busy} onClick={() => void run(() => useAccountStore.getState().unbindProxy(aid))}>
            解除绑定
          </Button>
        )}
        <Button variant="ghost" onClick={onClose}>
          取消
        </Button>
        <Button
          variant="primary"
          disabled={busy || proxies.length === 0 || selected === null}
          onClick={() =>
            void run(async () => {
              const proxyId = Number(selected);
              if (proxyId !== 0) await useAccountStore.getState().bindProxy(aid, proxyId);
            })
          }
        >
          {busy ? "绑定中…" : "确定绑定"}
        </Button>
      </div>
    </Dialog>
  );
}
