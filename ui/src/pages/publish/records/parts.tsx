import { Loader2 } from "lucide-react";
import { PlatformIcon } from "../../../components/account-filter";
import { outcome, type Badge, type RecordInfo, type Tone } from "../recordInfo";
import { recordStatusLabel } from "./records";
import { useDaemonImage } from "../../../stores/daemonPort";
import css from "./records.module.css";

export const TONE_CLASS: Record<Tone, string> = {
  success: css.success,
  error: css.error_,
  progress: css.progress,
  warning: css.warning,
};

const DOT_CLASS: Record<Tone, string> = {
  success: css.dotSuccess,
  error: css.dotError,
  progress: css.dotProgress,
  warning: css.dotProgress,
};

export function ToneBadge({ badge }: { badge: Badge }) {
  return (
    <span className={`${css.badge} ${TONE_CLASS[badge.tone]}`} data-tone={badge.tone}>
      {badge.spin && <Loader2 size={11} className="spin" aria-hidden />}
      {badge.label}
    </span>
  );
}

const RECORD_TONES: Record<number, Tone> = { 1: "progress", 2: "error", 3: "warning", 4: "success" };

export function RecordStatusBadge({ status }: { status: number | null | undefined }) {
  const label = recordStatusLabel(status);
  if (!label) return <span className={css.muted}>—</span>;
  const tone = RECORD_TONES[status as number];
  return <ToneBadge badge={{ label, tone, spin: status === 1 }} />;
}

export function OutcomeDot({ success }: { success: boolean | null | undefined }) {
  return <span className={`${css.dot} ${DOT_CLASS[outcome(success).tone]}`} aria-hidden />;
}

export function OutcomeText({ success }: { success: boolean | null | undefined }) {
  const o = outcome(success);
  return (
    <span className={TONE_CLASS[o.tone]}>
      {o.spin && <Loader2 size={11} className="spin" aria-hidden />}
      {o.label}
    </span>
  );
}

// The platform's icon (SVG text shown as an image) and the account's avatar and name.
export function AccountLine({ info, name }: { info: RecordInfo; name: string }) {
  const icon = info.account?.platform?.icon;
  const avatar = useDaemonImage(info.account?.avatar);
  return (
    <>
      {icon && <PlatformIcon icon={icon} className={css.icon} />}
      <span>{name}</span>
      {avatar && <img className={css.avatar} src={avatar} alt="" />}
      {info.account?.name && <span className={css.muted}>{info.account.name}</span>}
    </>
  );
}
