import { useState, type ReactNode } from "react";
import { CalendarDays, ChevronLeft, ChevronRight } from "lucide-react";
import { Button, Switch } from "../../components/ui";
import { closeBrowserNote, optionsSummary, setMode, type WizardState } from "./wizard";
import { canPick, dayButtonText, dayText, monthGrid, pickableDays, scheduleWarning, splitScheduled, withDay, withTime } from "./schedule";
import css from "./publish.module.css";

interface Props {
  state: WizardState;
  update(fn: (s: WizardState) => WizardState): void;
  now(): Date;
  onBack(): void;
  onStart(): void;
}

function Choice<T extends string>({ label, value, options, onChange }: { label: string; value: T; options: [T, string][]; onChange(v: T): void }) {
  return (
    <fieldset className={css.option}>
      <legend>{label}</legend>
      <div className={css.choices} role="radiogroup" aria-label={label}>
        {options.map(([v, text]) => (
          <button key={v} type="button" role="radio" aria-checked={value === v} className={value === v ? css.choiceActive : css.choice} onClick={() => onChange(v)}>
            {text}
          </button>
        ))}
      </div>
    </fieldset>
  );
}

export function OptionsStep({ state, update, now, onBack, onStart }: Props) {
  const headless = state.mode === "headless";
  return (
    <div className={css.stepBody}>
      <div className={css.stepContent}>
        <div className={css.summary}>
          <span>
            发布账号 <strong>{state.selected.length}</strong>
          </span>
          <span>{optionsSummary(state)}</span>
        </div>
        <Choice
          label="发布类型"
          value={state.type}
          options={[
            ["publish", "直接发布"],
            ["draft", "保存草稿"],
          ]}
          onChange={(type) => update((s) => ({ ...s, type }))}
        />
        <Choice
          label="发布时间"
          value={state.time}
          options={[
            ["now", "立即发布"],
            ["scheduled", "定时发布"],
          ]}
          onChange={(time) => update((s) => ({ ...s, time }))}
        />
        {state.time === "scheduled" && (
          <SchedulePicker value={state.scheduledAt} now={now} onChange={(scheduledAt) => update((s) => ({ ...s, scheduledAt }))} />
        )}
        <Choice
          label="发布方式"
          value={state.mode}
          options={[
            ["browser", "浏览器可视"],
            ["headless", "后台静默"],
          ]}
          onChange={(mode) => update((s) => setMode(s, mode))}
        />
        <fieldset className={css.option}>
          <legend>完成后关闭浏览器</legend>
          <div className={css.switchRow}>
            <Switch label="完成后关闭浏览器" checked={headless || state.closeBrowser} disabled={headless} onCheckedChange={(closeBrowser) => update((s) => ({ ...s, closeBrowser }))} />
            <span className={css.muted}>{closeBrowserNote(state)}</span>
          </div>
        </fieldset>
      </div>
      <footer className={css.footer}>
        <Button onClick={onBack}>上一步</Button>
        <Button variant="primary" disabled={state.contentId === null} busy={state.status === "publishing"} onClick={onStart}>
          开始发布
        </Button>
      </footer>
    </div>
  );
}

function SchedulePicker({ value, now, onChange }: { value: string; now(): Date; onChange(v: string): void }) {
  const [open, setOpen] = useState(false);
  const { date, time } = splitScheduled(value);
  const at = now();
  const warning = scheduleWarning(value, at);
  return (
    <div className={css.schedule}>
      <div className={css.scheduleRow}>
        <Button onClick={() => setOpen((o) => !o)} aria-expanded={open}>
          <CalendarDays size={14} aria-hidden />
          {dayButtonText(value)}
        </Button>
        <input
          type="time"
          className={css.timeInput}
          aria-label="发布时刻"
          value={time}
          onChange={(e) => onChange(withTime(value, e.target.value, now()))}
        />
      </div>
      {open && (
        <Calendar
          selected={date}
          now={at}
          onPick={(day) => {
            onChange(withDay(value, day));
            setOpen(false);
          }}
        />
      )}
      {warning && (
        <p className={css.warning} role="alert">
          {warning}
        </p>
      )}
      <p className={css.note}>部分平台（如加入合集的内容）不支持定时发布，这些平台将改为直接发布。</p>
    </div>
  );
}

const WEEKDAYS = ["一", "二", "三", "四", "五", "六", "日"];

function Calendar({ selected, now, onPick }: { selected: string; now: Date; onPick(day: Date): void }) {
  const { first } = pickableDays(now);
  const [month, setMonth] = useState(() => ({ y: first.getFullYear(), m: first.getMonth() }));
  const shift = (n: number) => setMonth(({ y, m }) => ({ y: m + n < 0 ? y - 1 : m + n > 11 ? y + 1 : y, m: (m + n + 12) % 12 }));
  const cells: ReactNode[] = monthGrid(month.y, month.m).map((d, i) =>
    d ? (
      <button key={i} type="button" className={dayText(d) === selected ? css.dayActive : css.day} disabled={!canPick(d, now)} onClick={() => onPick(d)} aria-label={dayText(d)}>
        {d.getDate()}
      </button>
    ) : (
      <span key={i} />
    ),
  );
  return (
    <div className={css.calendar} role="dialog" aria-label="选择日期">
      <div className={css.calendarHead}>
        <Button variant="ghost" aria-label="上个月" onClick={() => shift(-1)}>
          <ChevronLeft size={14} />
        </Button>
        <span>{`${month.y}年${month.m + 1}月`}</span>
        <Button variant="ghost" aria-label="下个月" onClick={() => shift(1)}>
          <ChevronRight size={14} />
        </Button>
      </div>
      <div className={css.calendarGrid}>
        {WEEKDAYS.map((w) => (
          <span key={w} className={css.weekday}>
            {w}
          </span>
        ))}
        {cells}
      </div>
    </div>
  );
}
