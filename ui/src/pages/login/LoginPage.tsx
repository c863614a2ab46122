import { useState } from "react";
import { useNavigate } from "react-router-dom";
import { ArrowRight } from "lucide-react";
import qrcode from "../../assets/qrcode.svg";
import { Logo } from "../../components/Logo";
import { Button, Card, Dialog, Input, Spinner } from "../../components/ui";
import { useAuthStore } from "../../stores/auth";
import { CODE_MAX, validateCode } from "./validate";
import css from "../pages.module.css";

export function LoginPage() {
  const navigate = useNavigate();
  const isLoading = useAuthStore((s) => s.isLoading);
  const storeError = useAuthStore((s) => s.error);
  const restartOffered = useAuthStore((s) => s.daemonRestartOffered);
  const restarting = useAuthStore((s) => s.daemonRestarting);
  const [code, setCode] = useState("");
  const [ownError, setOwnError] = useState<string | null>(null);
  const [qrOpen, setQrOpen] = useState(false);

  const submit = async () => {
    const problem = validateCode(code);
    if (problem) {
      setOwnError(problem);
      return;
    }
    setOwnError(null);
    if (await useAuthStore.getState().login(code.trim())) navigate("/dashboard", { replace: true });
  };

  const shownError = ownError ?? storeError;

  return (
    <div className={css.loginWrap}>
      <header className={css.loginHeader} data-drag-region>
        <Logo size={56} />
        <h1>Quorvane</h1>
        <p className={css.muted}>高效消息推送平台，连接你与用户</p>
      </header>

      <Card title="登录账号" className={css.loginCard}>
        <p className={css.subtitle}>通过微信公众号获取验证码登录</p>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <Input
            className={css.codeInput}
            placeholder="请输入验证码"
            maxLength={CODE_MAX}
            autoComplete="off"
            aria-label="验证码"
            value={code}
            disabled={isLoading}
            onChange={(e) => {
              setCode(e.target.value);
              setOwnError(null);
              if (useAuthStore.getState().error) useAuthStore.getState().clearError();
            }}
          />
          <div role="alert" className={css.errorLine}>
            {shownError}
          </div>
          {restartOffered && (
            <Button
              block
              style={{ marginBottom: 10 }}
              disabled={restarting}
              onClick={() => void useAuthStore.getState().restartDaemon()}
            >
              {restarting ? (
                <>
                  <Spinner size={14} />
                  正在重新启动…
                </>
              ) : (
                "重新启动后台服务"
              )}
            </Button>
          )}
          <Button type="submit" variant="primary" block disabled={isLoading}>
            {isLoading ? (
              <>
                <Spinner size={14} />
                登录中...
              </>
            ) : (
              <>
                登录
                <ArrowRight size={15} aria-hidden />
              </>
            )}
          </Button>
        </form>
      </Card>

      <Card title="如何获取验证码" className={css.loginCard}>
        <ol className={css.steps}>
          <li>关注我们的微信公众号</li>
          <li>发送 code 到公众号获取验证码</li>
          <li>将验证码输入上方输入框</li>
          <li>发送 exit 到公众号可远程退出已登录设备</li>
        </ol>
        <Button block onClick={() => setQrOpen(true)}>
          扫码关注公众号
        </Button>
      </Card>

      <aside className={css.notice} aria-label="登录常见问题提示">
        <strong>登录失败时，请按以下步骤处理：</strong>
        <ol>
          <li>
            将软件安装目录和 <code>~/.Quorvane</code> 目录都添加到杀毒软件白名单。
          </li>
          <li>
            检查安装目录中是否存在 <code>quorvane_server</code>
            ：若存在，完全退出 Quorvane 后重新启动；若不存在，确认安装目录已加入白名单后重新安装 Quorvane。
          </li>
        </ol>
        <p className={css.muted}>若添加平台账号失败，请先结束后台浏览器进程；若仍无法添加，请重启电脑后重试。</p>
      </aside>

      <Dialog open={qrOpen} onOpenChange={setQrOpen} title="扫码关注公众号" description="扫描二维码关注 Quorvane 公众号">
        <figure style={{ margin: "0 0 12px", textAlign: "center" }}>
          <img src={qrcode} alt="Quorvane 微信公众号二维码" width={180} height={180} />
        </figure>
        <ol className={css.steps}>
          <li>关注后发送 code 获取验证码</li>
          <li>发送 exit 退出账号已登录设备</li>
          <li>验证码有效期为 5 分钟，请及时使用</li>
        </ol>
      </Dialog>
    </div>
  );
}
