import type { ReactNode } from "react";
import { Button, Dialog } from "../components/ui";

// A question with "取消" and one action; closing it any other way is a cancel.
export function ConfirmDialog(props: {
  open: boolean;
  title: string;
  description?: string;
  children?: ReactNode;
  confirmLabel: string;
  variant: "primary" | "danger";
  onCancel(): void;
  onConfirm(): void;
}) {
  return (
    <Dialog open={props.open} onOpenChange={(o) => !o && props.onCancel()} title={props.title} description={props.description}>
      {props.children}
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 8 }}>
        <Button variant="ghost" onClick={props.onCancel}>
          取消
        </Button>
        <Button variant={props.variant} onClick={props.onConfirm}>
          {props.confirmLabel}
        </Button>
      </div>
    </Dialog>
  );
}
