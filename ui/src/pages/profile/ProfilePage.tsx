import { useEffect, useRef, useState } from "react";
import { Camera, Check, Copy, LogOut, Pencil } from "lucide-react";
import { invoke } from "../../bridge";
import { Button, Card, Spinner } from "../../components/ui";
import { useAuthStore } from "../../stores/auth";
import { useDaemonImage } from "../../stores/daemonPort";
import css from "../pages.module.css";

const IMAGE_FILTER = { name: "图片", extensions: ["jpg", "jpeg", "png", "gif", "webp", "bmp"] };
const NAME_MAX = 20;
const DAY_MS = 86_400_000;

export function registeredOn(createdAt: string): string {
  const d = new Date(createdAt);
  if (!createdAt || Number.isNaN(d.getTime())) return "—";
  return d.toLocaleDateString("zh-CN", { year: "numeric", month: "long", day: "numeric" });
}

export function daysSince(createdAt: string, now = Date.now()): number {
  const t = new Date(createdAt).getTime();
  if (!createdAt || Number.isNaN(t)) return 0;
  return Math.max(0, Math.floor((now - t) / DAY_MS));
}

export default function ProfilePage() {
  const user = useAuthStore((s) => s.user);
  const avatar = useDaemonImage(user?.avatar);
  const [avatarBusy, setAvatarBusy] = useState(false);
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [draft, setDraft] = useState(user?.name ?? "");
  const [copied, setCopied] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const nameInput = useRef<HTMLInputElement>(null);
  // Disabling the input while saving blurs it; the blur must not save a second time.
  const savingNow = useRef(false);

  useEffect(() => setDraft(user?.name ?? ""), [user?.name]);
  useEffect(() => {
    if (editing) nameInput.current?.select();
  }, [editing]);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  if (!user) return null;

  const pickAvatar = async () => {
    let picked: string | string[] | null;
    try {
      picked = await invoke("plugin:dialog|open", { options: { multiple: false, filters: [IMAGE_FILTER] } });
    } catch {
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setAvatarBusy(true);
    await useAuthStore.getState().updateProfile(null, path);
    setAvatarBusy(false);
  };

  const stopEditing = () => {
    setDraft(user.name);
    setEditing(false);
  };

  const saveName = async () => {
    if (savingNow.current) return;
    const name = draft.trim();
    if (!name || name === user.name) return stopEditing();
    savingNow.current = true;
    setSaving(true);
    const ok = await useAuthStore.getState().updateProfile(name, null);
    savingNow.current = false;
    setSaving(false);
    if (ok) setEditing(false);
  };

  const shownId = user.open_id || "—";
  const initial = user.name ? user.name.charAt(0).toUpperCase() : "?";

  return (
    <div className={css.page}>
      <h1 className={css.pageTitle}>个人中心</h1>
      <div style={{ height: 16 }} />
      <Card className={css.profileCard} title={undefined}>
        <section aria-label="个人信息" className={css.profileCard} style={{ width: "100%" }}>
          <button
            type="button"
            title="点击更换头像"
            className={`${css.avatarButton} ${avatarBusy ? css.avatarBusy : ""}`}
            disabled={avatarBusy}
            onClick={() => void pickAvatar()}
          >
            {avatar ? <img src={avatar} alt={user.name} /> : <span>{initial}</span>}
            <span className={css.avatarOverlay}>{avatarBusy ? <Spinner /> : <Camera size={20} aria-hidden />}</span>
          </button>
          <div className={css.profileInfo}>
            {editing ? (
              <span style={{ display: "inline-flex", alignItems: "center", gap: 6 }}>
                <input
                  ref={nameInput}
                  autoFocus
                  aria-label="名称"
                  maxLength={NAME_MAX}
                  value={draft}
                  disabled={saving}
                  onChange={(e) => setDraft(e.target.value)}
                  onBlur={() => void saveName()}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") void saveName();
                    else if (e.key === "Escape") stopEditing();
                  }}
                />
                {saving && <Spinner size={14} />}
              </span>
            ) : (
              <button type="button" className={css.nameButton} onClick={() => setEditing(true)}>
                {user.name || "—"}
                <Pencil size={13} aria-hidden />
              </button>
            )}
            <button
              type="button"
              className={css.idButton}
              title="点击复制"
              onClick={() => {
                navigator.clipboard?.writeText(shownId).then(
                  () => setCopied(true),
                  () => undefined,
                );
              }}
            >
              <span>ID</span>
              <span className={css.mono}>{shownId}</span>
              {copied ? <Check size={13} aria-label="已复制" /> : <Copy size={13} aria-hidden />}
            </button>
            <span className={css.muted}>{registeredOn(user.created_at)} 注册</span>
          </div>
          <div className={css.tile}>
            <strong>{daysSince(user.created_at)}</strong>
            <span className={css.muted}>注册天数</span>
          </div>
        </section>
      </Card>
      <div style={{ height: 16 }} />
      <Button
        variant="danger"
        disabled={leaving}
        onClick={async () => {
          setLeaving(true);
          await useAuthStore.getState().logout();
          setLeaving(false);
        }}
      >
        <LogOut size={15} aria-hidden />
        {leaving ? "退出中…" : "退出登录"}
      </Button>
    </div>
  );
}
