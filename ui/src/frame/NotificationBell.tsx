import { useCallback, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { Bell } from "lucide-react";
import type { Notification } from "../bridge";
import { useNotificationStore } from "../stores/notifications";
import { useEscape, useOutsidePress } from "./useOutside";
import css from "./frame.module.css";

export function notificationAge(timestamp: number, now = Date.now()): string {
  const seconds = Math.floor((now - timestamp) / 1000);
  if (seconds < 60) return "刚刚";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  return new Date(timestamp).toLocaleDateString("zh-CN");
}

export function badgeText(count: number): string | null {
  if (count <= 0) return null;
  return count > 9 ? "9+" : String(count);
}

export function accountNameOf(data: string | undefined): string | undefined {
  if (!data) return undefined;
  try {
    const parsed = JSON.parse(data) as unknown;
    const name = (parsed as { name?: unknown } | null)?.name;
    return typeof name === "string" ? name : undefined;
  } catch {
    return undefined;
  }
}

const dotClass: Record<string, string> = {
  info: css.dotInfo,
  success: css.dotSuccess,
  warning: css.dotWarning,
  error: css.dotError,
};

export function NotificationBell() {
  const items = useNotificationStore((s) => s.items);
  const unreadCount = useNotificationStore((s) => s.unreadCount);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();

  const close = useCallback(() => {
    setOpen(false);
    const store = useNotificationStore.getState();
    if (store.unreadCount > 0) void store.markAllRead();
  }, []);
  useOutsidePress(root, open, close);
  useEscape(open, close);

  const unreadItems = items.filter((n) => !n.read);
  const badge = badgeText(unreadCount);

  const view = (n: Notification) => {
    void useNotificationStore.getState().markRead(n.id);
    close();
    navigate("/accounts/manage", { state: { highlightAccount: accountNameOf(n.data) } });
  };

  return (
    <div className={css.bellRoot} ref={root}>
      <button
        type="button"
        className={css.bell}
        aria-label={unreadCount > 0 ? `${unreadCount} 条未读通知` : "通知"}
        aria-expanded={open}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <Bell size={16} aria-hidden />
        {unreadCount > 0 && <span className={css.bellDot} />}
        {badge && <span className={css.badge}>{badge}</span>}
      </button>
      {open && (
        <div className={css.bellPanel} role="dialog" aria-label="通知">
          <h2 className={css.panelTitle}>通知</h2>
          {unreadItems.length === 0 ? (
            <div className={css.searchNote}>暂无通知</div>
          ) : (
            <ul className={css.bellList}>
              {unreadItems.map((n) => (
                <li key={n.id} className={css.bellRow} onClick={() => void useNotificationStore.getState().markRead(n.id)}>
                  <span className={`${css.dot} ${dotClass[n.kind] ?? css.dotInfo}`} aria-hidden />
                  <span className={css.bellText}>{n.body ?? n.title}</span>
                  <span className={css.resultMeta}>{notificationAge(n.timestamp)}</span>
                  {n.event_type === "logout" && (
                    <button
                      type="button"
                      className={css.linkButton}
                      onClick={(e) => {
                        e.stopPropagation();
                        view(n);
                      }}
                    >
                      查看
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
