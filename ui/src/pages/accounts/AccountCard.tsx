import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Fingerprint, Globe } from "lucide-react";
import type { Account, Proxy } from "../../bridge";
import { Button } from "../../components/ui";
import { PlatformIcon, TagIcon, categoryColor } from "../../components/account-filter";
import { useAccountStore } from "../../stores/accounts";
import { useDaemonImage } from "../../stores/daemonPort";
import { hasFingerprint, hasProxy, isOnline, longDate, remarkToSave, REMARK_MAX, sortToSave, SORT_MAX } from "./rules";
import css from "./accounts.module.css";

export const DELETE_CONFIRM_MS = 3000;

function proxyChipText(account: Account, pool: Proxy[]): string {
  const p = pool.find((x) => x.id === account.proxy_id);
  const parts = [p?.scheme, p?.host].filter((v): v is string => !!v);
  return parts.length > 0 ? parts.join("·") : "已绑代理";
}

export function AccountCard({
  account,
  pool,
  highlighted,
  onBindProxy,
  onFingerprint,
  onCategories,
}: {
  account: Account;
  pool: Proxy[];
  highlighted: boolean;
  onBindProxy(): void;
  onFingerprint(): void;
  onCategories(): void;
}) {
  const store = useAccountStore.getState();
  const id = account.id;
  const [loggingIn, setLoggingIn] = useState(false);
  const [opening, setOpening] = useState(false);
  const [asking, setAsking] = useState(false);
  const [sortDraft, setSortDraft] = useState<string | null>(null);
  const [remarkDraft, setRemarkDraft] = useState<string | null>(null);
  const cardRef = useRef<HTMLElement>(null);

  useEffect(() => {
    if (!asking) return;
    const t = setTimeout(() => setAsking(false), DELETE_CONFIRM_MS);
    return () => clearTimeout(t);
  }, [asking]);

  useEffect(() => {
    if (highlighted) cardRef.current?.scrollIntoView?.({ block: "center", behavior: "smooth" });
  }, [highlighted]);

  const relogin = async () => {
    if (account.platform_id == null || id == null) return;
    setLoggingIn(true);
    await store.loginAccount({ platformId: account.platform_id, aid: id });
    setLoggingIn(false);
  };
  const openManager = async () => {
    if (id == null) return;
    setOpening(true);
    await store.openManager([id]);
    setOpening(false);
  };
  // Enter closes an editor and the closing may blur it too; only the first of the two saves.
  const editing = useRef({ sort: false, remark: false });
  const openSort = () => {
    editing.current.sort = true;
    setSortDraft(String(account.sort ?? 0));
  };
  const openRemark = () => {
    editing.current.remark = true;
    setRemarkDraft(account.remark ?? "");
  };
  const closeSort = () => {
    editing.current.sort = false;
    setSortDraft(null);
  };
  const closeRemark = () => {
    editing.current.remark = false;
    setRemarkDraft(null);
  };
  const saveSort = () => {
    if (sortDraft === null || !editing.current.sort) return;
    const value = sortToSave(sortDraft, account.sort);
    closeSort();
    if (value !== null && id != null) void store.setSort(id, value);
  };
  const saveRemark = () => {
    if (remarkDraft === null || !editing.current.remark) return;
    const value = remarkToSave(remarkDraft, account.remark);
    closeRemark();
    if (value !== null && id != null) void store.setRemark(id, value);
  };
  const sortKeys = (e: KeyboardEvent) => {
    if (e.key === "Enter") saveSort();
    else if (e.key === "Escape") closeSort();
  };
  const remarkKeys = (e: KeyboardEvent) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      saveRemark();
    } else if (e.key === "Escape") closeRemark();
  };

  const name = account.name || "未命名账号";
  const avatar = useDaemonImage(account.avatar);
  const relogins = !isOnline(account) || account.plat_type === "custom";
  const reloginButton = (
    <Button onClick={relogin} disabled={loggingIn}>
      {loggingIn ? "登录中…" : "重新登录"}
    </Button>
  );

  return (
    <article ref={cardRef} className={`${css.card} ${highlighted ? css.pulse : ""}`} aria-label={name} data-account-id={id ?? undefined}>
      <div className={css.cardHead}>
        <div className={css.avatar}>{avatar ? <img src={avatar} alt="" /> : name.charAt(0)}</div>
        <div>
          <div className={css.name}>{name}</div>
          <div className={css.sub}>
            {account.platform_icon && (
              <span className={css.smallIcon}>
                <PlatformIcon icon={account.platform_icon} />
              </span>
            )}
            {account.platform_name}
            {isOnline(account) && <span className={css.online}>已登录</span>}
          </div>
        </div>
      </div>

      <div className={css.chips}>
        <button type="button" className={css.chip} onClick={onBindProxy}>
          <Globe size={12} aria-hidden />
          {hasProxy(account) ? proxyChipText(account, pool) : "绑定代理"}
        </button>
        <button type="button" className={css.chip} onClick={onFingerprint}>
          <Fingerprint size={12} aria-hidden />
          {hasFingerprint(account) ? "指纹·已设" : "指纹环境"}
        </button>
        {(account.categories ?? []).map((c) => (
          <button key={c.id ?? c.name} type="button" className={`${css.chip} ${categoryColor(c.id).chip}`} onClick={onCategories}>
            {c.name}
          </button>
        ))}
        <button type="button" className={css.chip} onClick={onCategories} aria-label="设置分类">
          <TagIcon size={12} />
          {(account.categories ?? []).length === 0 && "分类"}
        </button>
      </div>

      <dl className={css.fields}>
        <dt>账号 ID</dt>
        <dd>{id ?? "—"}</dd>
        <dt>平台主机</dt>
        <dd>{account.host || "—"}</dd>
        <dt>上次登录</dt>
        <dd>{longDate(account.login_time)}</dd>
        <dt>添加时间</dt>
        <dd>{longDate(account.created_at)}</dd>
        <dt>排序</dt>
        <dd>
          {sortDraft === null ? (
            <button type="button" className={css.linkish} title="数字越大排序越靠前，最大 99999" onClick={openSort}>
              {account.sort ?? 0}
            </button>
          ) : (
            <>
              <input
                className={css.editor}
                type="number"
                min={0}
                max={SORT_MAX}
                aria-label="排序值"
                autoFocus
                value={sortDraft}
                onChange={(e) => setSortDraft(e.target.value)}
                onKeyDown={sortKeys}
                onBlur={saveSort}
              />
              <p className={css.hint}>数字越大排序越靠前，最大 99999</p>
            </>
          )}
        </dd>
      </dl>

      {remarkDraft === null ? (
        <button
          type="button"
          className={css.linkish}
          title={account.remark ? "点击编辑备注" : "点击添加备注"}
          onClick={openRemark}
        >
          {account.remark || "+ 添加备注"}
        </button>
      ) : (
        <div>
          <textarea
            className={css.editor}
            rows={2}
            maxLength={REMARK_MAX}
            aria-label="备注"
            placeholder="输入备注内容（最多 200 字）"
            autoFocus
            value={remarkDraft}
            onChange={(e) => setRemarkDraft(e.target.value)}
            onKeyDown={remarkKeys}
            onBlur={saveRemark}
          />
          <p className={css.hint}>
            {remarkDraft.length}/{REMARK_MAX}
          </p>
        </div>
      )}

      <div className={css.actions}>
        {asking ? (
          <>
            <span>删除?</span>
            <Button
              variant="danger"
              onClick={() => {
                setAsking(false);
                if (id != null) void store.deleteAccount(id);
              }}
            >
              确认
            </Button>
            <Button variant="ghost" onClick={() => setAsking(false)}>
              取消
            </Button>
          </>
        ) : (
          <>
            {relogins && reloginButton}
            <Button onClick={openManager} disabled={opening || id == null}>
              {opening ? "打开中…" : "打开管理器"}
            </Button>
            <Button variant="ghost" onClick={() => setAsking(true)}>
              删除
            </Button>
          </>
        )}
      </div>
    </article>
  );
}
