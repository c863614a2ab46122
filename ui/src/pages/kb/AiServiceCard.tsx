import { useInRouterContext, useNavigate } from "react-router-dom";
import { Button, Card } from "../../components/ui";
import { useKbStatusStore } from "../../kb/status";
import { KbStatusBadge } from "./KbStatusBadge";
import css from "../pages.module.css";

// The settings page's entry to the model-provider settings.
function GoButton({ children }: { children: string }) {
  const navigate = useNavigate();
  return <Button onClick={() => navigate("/settings/llm")}>{children}</Button>;
}

export function AiServiceCard() {
  const inRouter = useInRouterContext();
  const configured = useKbStatusStore((s) => s.llmConfigured);
  return (
    <Card title="AI 服务">
      <p className={css.muted}>
        <KbStatusBadge compact /> {configured ? "已配置，知识库检索与 AI 创作可用" : "尚未配置，选服务商、贴 API Key 即可使用"}
      </p>
      {inRouter && <GoButton>{configured ? "管理 AI 服务" : "配置 AI 服务"}</GoButton>}
    </Card>
  );
}
