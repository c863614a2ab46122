import { Bot, FolderOpen, LayoutDashboard, Send, Settings2, Sparkles, Users, type LucideIcon } from "lucide-react";

export interface RailItem {
  id: string;
  label: string;
  route: string;
}

export interface RailPanel {
  id: string;
  label: string;
  icon: LucideIcon;
  items: RailItem[];
}

export const RAIL_PANELS: RailPanel[] = [
  { id: "dashboard", label: "总览", icon: LayoutDashboard, items: [{ id: "home", label: "仪表盘", route: "/dashboard" }] },
  {
    id: "content",
    label: "内容库",
    icon: FolderOpen,
    items: [{ id: "articles", label: "全部内容", route: "/content/articles" }],
  },
  {
    id: "kb",
    label: "创作助手",
    icon: Sparkles,
    items: [
      { id: "kb-list", label: "我的知识库", route: "/kb" },
      { id: "kb-studio", label: "AI 工坊", route: "/kb/studio" },
    ],
  },
  { id: "publish", label: "发布", icon: Send, items: [{ id: "publish-records", label: "发布记录", route: "/publish" }] },
  {
    id: "accounts",
    label: "账号库",
    icon: Users,
    items: [
      { id: "platform-overview", label: "平台概览", route: "/accounts/platforms" },
      { id: "account-manage", label: "账号管理", route: "/accounts/manage" },
      { id: "plat-set", label: "发布配置", route: "/accounts/plat-set" },
    ],
  },
  {
    id: "config",
    label: "配置库",
    icon: Settings2,
    items: [
      { id: "proxy-pool", label: "代理池", route: "/config/proxy" },
      { id: "fingerprint-templates", label: "指纹模板", route: "/config/fingerprint-templates" },
    ],
  },
];

export const AI_ICON = Bot;
export const NARROW_WIDTH = 768;
export const RESIZE_SETTLE_MS = 100;
