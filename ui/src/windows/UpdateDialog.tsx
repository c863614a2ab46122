import { useEffect } from "react";
import * as RadixDialog from "@radix-ui/react-dialog";
import { AlertCircle, ArrowRight, CheckCircle2, Rocket } from "lucide-react";
import { invoke } from "../bridge";
import { Button, Spinner } from "../components/ui";
import { ProgressBar } from "../components/update/ProgressBar";
import { ReleaseNotes } from "../components/update/notes";
import { useSettingsStore, type UpdateState } from "../stores/settings";
import ui from "../components/ui.module.css";
import css from "../components/update/update.module.css";

export const isBusy = (s: UpdateState) => s === "checking" || s === "downloading" || s === "installing";

export function restartApp() {
  void invoke("plugin:process|restart").catch(() => undefined);
}

// The application's update dialog, hosted by the main window's shell. It cannot be dismissed
// while a check or an install runs.
export function UpdateDialog() {
  const open = useSettingsStore((s) => s.showUpdateDialog);
  const state = useSettingsStore((s) => s.updateState);
  const result = useSettingsStore((s) => s.updateResult);
  const progress = useSettingsStore((s) => s.downloadProgress);

  useEffect(() => {
    useSettingsStore.getState().initializeUpdater();
    return () => useSettingsStore.getState().cleanupUpdater();
  }, []);

  const ready = state === "installing";
  const busy = isBusy(state);
  const failed = result?.status === "check_failed";
  const shows = ready || result?.status === "update_available" || failed;
  const setOpen = (next: boolean) => {
    if (busy) return;
    useSettingsStore.getState().setShowUpdateDialog(next);
  };
  const install = () => {
    useSettingsStore.getState().setUpdateState("downloading");
    void useSettingsStore.getState().installUpdate();
  };
  const notes = result?.update_info?.notes ?? "";

  return (
    <RadixDialog.Root open={open && shows} onOpenChange={setOpen}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className={ui.overlay} />
        <RadixDialog.Content
          className={ui.dialog}
          onEscapeKeyDown={(e) => busy && e.preventDefault()}
          onPointerDownOutside={(e) => busy && e.preventDefault()}
          onInteractOutside={(e) => busy && e.preventDefault()}
        >
          <div className={css.header}>
            {ready ? <CheckCircle2 aria-hidden /> : failed ? <AlertCircle aria-hidden /> : <Rocket aria-hidden />}
            <div>
              <RadixDialog.Title className={ui.dialogTitle}>
                {ready ? "更新已就绪" : failed ? "更新失败" : "发现新版本"}
              </RadixDialog.Title>
              <RadixDialog.Description className={ui.dialogDesc}>
                {busy
                  ? "正在更新中，请勿关闭窗口…"
                  : ready
                    ? "重启应用后即可使用新版本"
                    : failed
                      ? "安装过程中出现问题"
                      : "更好的体验，即刻启程"}
              </RadixDialog.Description>
            </div>
          </div>
          {result?.current_version && result.latest_version && (
            <div className={css.versions}>
              <div>
                <span className={css.small}>当前</span>v{result.current_version}
              </div>
              <ArrowRight size={16} aria-hidden />
              <div>
                <span className={css.small}>最新</span>v{result.latest_version}
              </div>
            </div>
          )}
          {notes !== "" && !ready && (
            <>
              <strong>更新内容</strong>
              <div className={css.notes} data-testid="update-notes">
                <ReleaseNotes notes={notes} />
              </div>
            </>
          )}
          {state === "checking" && (
            <div className={css.status}>
              <Spinner /> 正在检查更新…
            </div>
          )}
          {state === "downloading" && (
            <div>
              <div className={css.status}>
                正在下载…{progress > 0 && <span>{progress}%</span>}
              </div>
              <ProgressBar percent={progress} label="下载进度" />
            </div>
          )}
          {ready && <div className={`${css.notice} ${css.ok}`}>更新安装完成，重启应用即可生效</div>}
          {failed && (
            <div className={`${css.notice} ${css.bad}`}>
              <strong>更新失败</strong>
              <div>{result?.message}</div>
            </div>
          )}
          <div className={css.buttons}>
            {ready ? (
              <>
                <Button onClick={() => useSettingsStore.getState().setShowUpdateDialog(false)}>稍后重启</Button>
                <Button variant="primary" onClick={restartApp}>
                  立即重启
                </Button>
              </>
            ) : (
              <>
                <Button disabled={busy} onClick={() => setOpen(false)}>
                  稍后更新
                </Button>
                <Button variant="primary" disabled={busy} onClick={install}>
                  {state === "downloading" ? (
                    <>
                      <Spinner size={14} /> 下载中…
                    </>
                  ) : failed ? (
                    "重试"
                  ) : (
                    "立即更新"
                  )}
                </Button>
              </>
            )}
          </div>
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
