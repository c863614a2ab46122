// Editor state that lives only while an editor is shown: which tab the insert dialog opens at and
// whether the creation assistant is open, and at which task.
import { create } from "zustand";

export type InsertTab = "table" | "link" | "image";
export type AssistantTask = "materials" | "outline" | "expand" | "imitate" | "rewrite" | "diagnose" | "image";

interface EditorUi {
  insertTab: InsertTab;
  assistantOpen: boolean;
  assistantTask: AssistantTask;
  setInsertTab(tab: InsertTab): void;
  openAssistant(task?: AssistantTask): void;
  closeAssistant(): void;
  toggleAssistant(): void;
  setAssistantTask(task: AssistantTask): void;
}

export const useEditorUi = create<EditorUi>()((set) => ({
  insertTab: "table",
  assistantOpen: false,
  assistantTask: "materials",
  setInsertTab: (insertTab) => set({ insertTab }),
  openAssistant: (task) => set((s) => ({ assistantOpen: true, assistantTask: task ?? s.assistantTask })),
  closeAssistant: () => set({ assistantOpen: false }),
  toggleAssistant: () => set((s) => ({ assistantOpen: !s.assistantOpen })),
  setAssistantTask: (assistantTask) => set({ assistantTask }),
}));
