// Whether the creation assistant is open, and at which task; kept only while an editor is shown.
import { create } from "zustand";

export type AssistantTask = "materials" | "outline" | "expand" | "imitate" | "rewrite" | "diagnose" | "image";

interface EditorUi {
  assistantOpen: boolean;
  assistantTask: AssistantTask;
  openAssistant(task?: AssistantTask): void;
  closeAssistant(): void;
  toggleAssistant(): void;
  setAssistantTask(task: AssistantTask): void;
}

export const useEditorUi = create<EditorUi>()((set) => ({
  assistantOpen: false,
  assistantTask: "materials",
  openAssistant: (task) => set((s) => ({ assistantOpen: true, assistantTask: task ?? s.assistantTask })),
  closeAssistant: () => set({ assistantOpen: false }),
  toggleAssistant: () => set((s) => ({ assistantOpen: !s.assistantOpen })),
  setAssistantTask: (assistantTask) => set({ assistantTask }),
}));
