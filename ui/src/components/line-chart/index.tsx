import { lazy, Suspense, type ComponentProps } from "react";

export type { Point, Series } from "./LineChart";

// The chart library loads on first use, apart from the pages that show it.
const Chart = lazy(() => import("./LineChart"));

export function LineChart(props: ComponentProps<typeof Chart>) {
  return (
    <Suspense fallback={<div style={{ height: props.height ?? 240 }} />}>
      <Chart {...props} />
    </Suspense>
  );
}
