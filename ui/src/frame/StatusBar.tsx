import { useState } from "react";
import qrcode from "../assets/qrcode.svg";
import { Dialog } from "../components/ui";
import { useAuthStore } from "../stores/auth";
import { anyTaskBusy, usePublishTaskStore } from "../stores/publishTasks";
import { NotificationBell } from "./NotificationBell";
import { PublishTaskTray } from "./slots";
import css from "./frame.module.css";

export function StatusBar() {
  const name = useAuthStore((s) => s.user?.name ?? "");
  const busy = usePublishTaskStore((s) => anyTaskBusy(s.tasks));
  const [services, setServices] = useState(false);
  return (
    <footer className={css.status}>
      <span className={`${css.hairline} ${busy ? css.hairlineBusy : ""}`} aria-hidden />
      <div className={css.statusLeft}>
        <span className={css.liveDot} aria-hidden />
        {name && (
          <>
            <span className={css.statusInitial}>{name.charAt(0).toUpperCase()}</span>
            <span>{name}</span>
          </>
        )}
      </div>
      <button type="button" className={css.statusCentre} onClick={() => setServices(true)}>
        API 服务 · Docker 部署 · 定制开发 ›
      </button>
      <div className={css.statusRight}>
        <PublishTaskTray />
        <NotificationBell />
      </div>
      <Dialog
        open={services}
        onOpenChange={setServices}
        title="开发者服务"
        description="该应用可提供 API 服务，支持 Docker 部署到服务器，和定制化开发。"
      >
        <figure className={css.qr}>
          <img src={qrcode} alt="扫码联系开发者" width={160} height={160} />
          <figcaption>扫码联系开发者</figcaption>
        </figure>
        <ol className={css.points}>
          <li>提供 API 服务，支持 Docker 部署到服务器</li>
          <li>支持定制化开发，按需扩展功能</li>
          <li>扫码联系开发者，获取更多信息</li>
        </ol>
      </Dialog>
    </footer>
  );
}
