import { Button, Dialog } from "../ui";
import { ProgressBar } from "../update/ProgressBar";
import { usePandocStore } from "../../stores/pandoc";
import css from "../update/update.module.css";

// Opened by a document import or export that needs the converter (see handlePandocError).
export function PandocInstallGuide() {
  const p = usePandocStore();
  const installing = p.phase === "installing";
  const supported = p.status?.supported !== false;
  return (
    <Dialog
      open={p.guideOpen}
      onOpenChange={(open) => (open ? p.openGuide() : p.closeGuide())}
      title="需要安装文档转换组件"
      description="文档导入 / 导出依赖 pandoc。点击下方按钮一键安装到本地用户目录，完成后即可继续操作。"
    >
      {installing && (
        <div>
          <span className={css.small}>{`正在下载并安装… ${p.progress}%`}</span>
          <ProgressBar percent={p.progress} label="pandoc 安装进度" />
        </div>
      )}
      {!supported && <p className={css.warning}>当前平台暂无可用的 pandoc 安装包</p>}
      {p.error && (
        <p className={css.error} role="alert">
          {p.error}
        </p>
      )}
      <div className={css.buttons}>
        {installing ? (
          <Button onClick={() => void p.cancel()}>取消</Button>
        ) : (
          <Button onClick={() => p.closeGuide()}>稍后再说</Button>
        )}
        {supported && (
          <Button variant="primary" disabled={installing} onClick={() => void p.install()}>
            {installing ? "安装中..." : "立即安装"}
          </Button>
        )}
      </div>
    </Dialog>
  );
}
