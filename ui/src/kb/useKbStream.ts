import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, listenRaw } from "../bridge";
import { eventSchemas } from "../events";

export type KbStreamStatus = "idle" | "starting" | "streaming" | "done" | "error" | "cancelled";

export interface KbStreamError {
  code: number;
  message: string;
}

type Off = () => void;

// One generation stream at a time: `start` takes a function that calls a stream command and
// returns its task id; only that task's events count afterwards.
export function useKbStream() {
  const [output, setOutput] = useState("");
  const [status, setStatus] = useState<KbStreamStatus>("idle");
  const [error, setError] = useState<KbStreamError | null>(null);
  const offs = useRef<Off[]>([]);
  const generation = useRef(0);

  const drop = useCallback(() => {
    for (const off of offs.current.splice(0)) off();
  }, []);

  const start = useCallback(
    async (call: () => Promise<unknown>) => {
      drop();
      const mine = ++generation.current;
      setOutput("");
      setError(null);
      setStatus("starting");
      let taskId: string | null = null;
      const early: Array<() => void> = [];
      const on = async (event: "kb:generate:delta" | "kb:generate:done" | "kb:generate:error", fn: (p: never) => void) => {
        const off = await listenRaw(event, (payload) => {
          const parsed = eventSchemas[event].safeParse(payload);
          if (!parsed.success) return;
          const p = parsed.data as { taskId: string };
          const handle = () => {
            if (generation.current === mine && p.taskId === taskId) fn(p as never);
          };
          if (taskId === null) early.push(handle);
          else handle();
        });
        offs.current.push(off);
      };
      try {
        await on("kb:generate:delta", (p: { text: string }) => setOutput((o) => o + p.text));
        await on("kb:generate:error", (p: { code: number; message: string }) => {
          setError({ code: p.code, message: p.message });
          setStatus("error");
        });
        await on("kb:generate:done", () => setStatus((s) => (s === "error" ? s : "done")));
        const id = await call();
        if (generation.current !== mine) return;
        if (typeof id !== "string") throw "流式生成没有返回任务 ID";
        taskId = id;
        setStatus((s) => (s === "starting" ? "streaming" : s));
        for (const h of early.splice(0)) h();
      } catch (e) {
        if (generation.current !== mine) return;
        drop();
        setError({ code: 0, message: errorText(e) });
        setStatus("error");
      }
    },
    [drop],
  );

  const cancel = useCallback(() => {
    drop();
    generation.current++;
    setStatus((s) => (s === "starting" || s === "streaming" ? "cancelled" : s));
  }, [drop]);

  const reset = useCallback(() => {
    drop();
    generation.current++;
    setOutput("");
    setError(null);
    setStatus("idle");
  }, [drop]);

  useEffect(() => drop, [drop]);

  return { output, status, error, start, cancel, reset };
}
