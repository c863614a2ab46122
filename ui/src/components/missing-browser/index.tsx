import { useEffect, useState } from "react";
import { Button, Dialog } from "../ui";
import { useSettingsStore } from "../../stores/settings";
import css from "../update/update.module.css";

// Only an explicit empty report for both counts: null means the daemon has not said yet.
const bothMissing = (b: { chrome: string | null; edge: string | null } | null) => b?.chrome === "" && b?.edge === "";

// Opens when the daemon's report turns to "no Chrome, no Edge"; later reports that say the same
// (every login or reconnect repeats them) do not open it again.
export function MissingBrowserDialog() {
  const missing = useSettingsStore((s) => bothMissing(s.browsers));
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (missing) setOpen(true);
  }, [missing]);
  return (
    <Dialog
      open={open}
      onOpenChange={setOpen}
      closeButton={false}
      title="浏览器未安装"
      description="检测到您未安装Chrome/Edge浏览器，请到官网下载并安装，否则发布功能将无法正常使用"
    >
      <div className={css.buttons}>
        <Button variant="primary" onClick={() => setOpen(false)}>
          了解
        </Button>
      </div>
    </Dialog>
  );
}
