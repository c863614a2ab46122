import { Button } from "../ui";
import css from "./choices.module.css";

export interface Choice<T> {
  label: string;
  value: T;
}

// One of a few buttons held down: filters and switches that pick exactly one value.
export function Choices<T>({
  label,
  options,
  value,
  onChoose,
  className,
}: {
  label: string;
  options: readonly Choice<T>[];
  value: T;
  onChoose(value: T): void;
  className?: string;
}) {
  return (
    <span className={className ? `${css.choices} ${className}` : css.choices} role="group" aria-label={label}>
      {options.map((o, i) => (
        <Button
          key={i}
          variant={value === o.value ? "primary" : "ghost"}
          aria-pressed={value === o.value}
          onClick={() => onChoose(o.value)}
        >
          {o.label}
        </Button>
      ))}
    </span>
  );
}
