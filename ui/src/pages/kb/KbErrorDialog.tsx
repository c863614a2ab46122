import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { errorText, invoke } from "../../bridge";
import { Button, Dialog, Spinner } from "../../components/ui";
import { useKbStatusStore, type KbErrorRecord } from "../../kb/status";
import css from "./kb.module.css";

export const KB_TOAST_MS = 4500;

// The one place knowledge-base reports show: a toast at the lower right or a dialog, one at a time.
export function KbErrorDialog() {
  const error = useKbStatusStore((s) => s.lastError);
  const clear = () => useKbStatusStore.getState().setLastError(null);
  const [restarting, setRestarting] = useState(false);

  const restart = async (shown: KbErrorRecord) => {
    setRestarting(true);
    try {
      await invoke("restart_sidecar", { sidecar: "quorvane_kb" });
      if (useKbStatusStore.getState().lastError === shown) clear();
    } catch (failure) {
      useKbStatusStore.getState().setLastError({ ...shown, message: errorText(failure) });
    } finally {
      setRestarting(false);
    }
  };

  // The report of a service that stopped stays until it is used or closed.
  useEffect(() => {
    if (!error || error.severity !== "toast" || error.restartable !== undefined) return;
    const t = setTimeout(() => {
      if (useKbStatusStore.getState().lastError === error) clear();
    }, KB_TOAST_MS);
    return () => clearTimeout(t);
  }, [error]);

  if (!error) return null;
  if (error.severity === "toast")
    return (
      <div className={css.toast} role="alert" aria-label="知识库提示">
        <div className={css.grow}>
          <strong>知识库提示</strong>
          <span>{error.message}</span>
          {error.detail && <span className={css.detail}>{error.detail}</span>}
          {error.restartable && (
            <div className={css.row}>
              <Button disabled={restarting} onClick={() => void restart(error)}>
                {restarting ? (
                  <>
                    <Spinner size={14} />
                    正在重新启动…
                  </>
                ) : (
                  "重新启动知识库服务"
                )}
              </Button>
            </div>
          )}
        </div>
        <Button variant="ghost" aria-label="关闭" onClick={clear}>
          <X size={14} />
        </Button>
      </div>
    );
  return (
    <Dialog open onOpenChange={(open) => !open && clear()} title="知识库提示">
      <p>{error.message}</p>
      {error.code > 0 && <p className={css.muted}>错误码：{error.code}</p>}
      <Button variant="primary" onClick={clear}>
        我知道了
      </Button>
    </Dialog>
  );
}
