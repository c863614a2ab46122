import { useLayoutEffect, useRef, useState } from "react";
import { CartesianGrid, Legend, Line, LineChart as Chart, Tooltip, XAxis, YAxis } from "recharts";

export interface Series {
  key: string;
  name: string;
  color: string;
}

export type Point = Record<string, string | number | null>;

export const DEFAULT_CHART_WIDTH = 640;

// The width of the chart's box, followed as it changes; a fixed default where nothing can be
// measured (jsdom), so the SVG is always drawn.
function useWidth() {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(DEFAULT_CHART_WIDTH);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      if (el.clientWidth > 0) setWidth(el.clientWidth);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [box, width] as const;
}

// The interface's one line chart: an SVG, so tests and the driver can read its texts. A null
// value leaves a gap in its line.
export default function LineChart({
  data,
  xKey,
  series,
  height = 240,
  label,
}: {
  data: Point[];
  xKey: string;
  series: Series[];
  height?: number;
  label: string;
}) {
  const [box, width] = useWidth();
  return (
    <div ref={box} role="figure" aria-label={label} style={{ width: "100%" }}>
      <Chart width={width} height={height} data={data} margin={{ top: 8, right: 16, bottom: 0, left: 0 }}>
        <CartesianGrid strokeDasharray="3 3" stroke="var(--border)" />
        <XAxis dataKey={xKey} tick={{ fontSize: 12 }} />
        <YAxis allowDecimals={false} tick={{ fontSize: 12 }} width={48} />
        <Tooltip />
        {series.length > 1 && <Legend />}
        {series.map((s) => (
          <Line
            key={s.key}
            type="monotone"
            dataKey={s.key}
            name={s.name}
            stroke={s.color}
            strokeWidth={2}
            dot={{ r: 3 }}
            isAnimationActive={false}
          />
        ))}
      </Chart>
    </div>
  );
}
