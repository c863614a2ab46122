import {
  forwardRef,
  useEffect,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type SelectHTMLAttributes,
} from "react";
import * as RadixDialog from "@radix-ui/react-dialog";
import * as RadixSwitch from "@radix-ui/react-switch";
import { Inbox, Loader2, X } from "lucide-react";
import { Toaster as SonnerToaster, toast } from "sonner";
import css from "./ui.module.css";

const cx = (...names: (string | false | undefined)[]) => names.filter(Boolean).join(" ");

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: "default" | "primary" | "danger" | "ghost";
  block?: boolean;
  busy?: boolean;
};

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", block, busy, className, children, disabled, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={cx(css.button, variant !== "default" && css[variant], block && css.block, className)}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      {...rest}
    >
      {busy && <Spinner size={14} />}
      {children}
    </button>
  );
});

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={cx(css.input, className)} {...rest} />;
});

export const Select = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function Select(
  { className, ...rest },
  ref,
) {
  return <select ref={ref} className={cx(css.select, className)} {...rest} />;
});

// A labelled form control on its own line, with an optional hint below it.
export function Field({ label, children, hint }: { label: ReactNode; children: ReactNode; hint?: ReactNode }) {
  return (
    <div className={css.field}>
      <label className={css.fieldLabel}>
        <span>{label}</span>
        {children}
      </label>
      {hint && <span className={css.fieldHint}>{hint}</span>}
    </div>
  );
}

export function Spinner({ size = 16 }: { size?: number }) {
  return <Loader2 size={size} className={css.spinner} aria-hidden />;
}

export function Card({ title, children, className }: { title?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={cx(css.card, className)} aria-label={typeof title === "string" ? title : undefined}>
      {title && <h2 className={css.cardTitle}>{title}</h2>}
      {children}
    </section>
  );
}

export function EmptyState({ children, icon }: { children: ReactNode; icon?: ReactNode }) {
  return (
    <div className={css.state}>
      {icon ?? <Inbox size={22} aria-hidden />}
      <span>{children}</span>
    </div>
  );
}

export function LoadingState({ children }: { children: ReactNode }) {
  return (
    <div className={css.state} role="status">
      <Spinner />
      <span>{children}</span>
    </div>
  );
}

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  children,
  closeButton = true,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  // false: the dialog's own buttons are the only way out besides Escape.
  closeButton?: boolean;
}) {
  return (
    <RadixDialog.Root open={open} onOpenChange={onOpenChange}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className={css.overlay} />
        <RadixDialog.Content className={css.dialog}>
          <RadixDialog.Title className={css.dialogTitle}>{title}</RadixDialog.Title>
          {description ? (
            <RadixDialog.Description className={css.dialogDesc}>{description}</RadixDialog.Description>
          ) : (
            <RadixDialog.Description hidden />
          )}
          {children}
          {closeButton && (
            <RadixDialog.Close asChild>
              <Button variant="ghost" className={css.dialogClose} aria-label="关闭">
                <X size={16} />
              </Button>
            </RadixDialog.Close>
          )}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

export function Switch({
  checked,
  onCheckedChange,
  label,
  disabled,
}: {
  checked: boolean;
  onCheckedChange(value: boolean): void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <RadixSwitch.Root
      className={css.switch}
      checked={checked}
      onCheckedChange={onCheckedChange}
      aria-label={label}
      disabled={disabled}
    >
      <RadixSwitch.Thumb className={css.thumb} />
    </RadixSwitch.Root>
  );
}

// Two-step confirmation in place, for actions that are cheap to undo by not clicking twice.
export function InlineConfirm({
  label,
  confirmLabel = "确认",
  cancelLabel = "取消",
  onConfirm,
  variant = "danger",
  question,
  lapseMs,
}: {
  label: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  onConfirm(): void;
  variant?: ButtonProps["variant"];
  question?: ReactNode;
  // The question withdraws itself after this long without an answer.
  lapseMs?: number;
}) {
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    if (!asking || lapseMs === undefined) return;
    const t = setTimeout(() => setAsking(false), lapseMs);
    return () => clearTimeout(t);
  }, [asking, lapseMs]);
  if (!asking) return <Button onClick={() => setAsking(true)}>{label}</Button>;
  return (
    <span className={css.confirm}>
      {question}
      <Button
        variant={variant}
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
      >
        {confirmLabel}
      </Button>
      <Button variant="ghost" onClick={() => setAsking(false)}>
        {cancelLabel}
      </Button>
    </span>
  );
}

export function Toaster() {
  return <SonnerToaster position="top-center" richColors closeButton />;
}

export { toast };
