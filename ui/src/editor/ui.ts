// Whether the creation assistant is open, and at which task; kept only while an editor is shown.
import { create } from "zustand";
import { reportUnsavedEdits } from "../bridge/window";

export type AssistantTask = "materials" | "outline" | "expand" | "imitate" | "rewrite" | "diagnose" | "image";

interface EditorUi {
  assistantOpen: boolean;
  assistantTask: AssistantTask;
  // Leaving the window for the model settings waits for the user's answer.
  leaveAsked: boolean;
  setLeaveAsked(asked: boolean): void;
  openAssistant(task?: AssistantTask): void;
  closeAssistant(): void;
  toggleAssistant(): void;
  setAssistantTask(task: AssistantTask): void;
}

export const useEditorUi = create<EditorUi>()((set) => ({
  assistantOpen: false,
  assistantTask: "materials",
  leaveAsked: false,
  setLeaveAsked: (leaveAsked) => set({ leaveAsked }),
  openAssistant: (task) => set((s) => ({ assistantOpen: true, assistantTask: task ?? s.assistantTask })),
  closeAssistant: () => set({ assistantOpen: false }),
  toggleAssistant: () => set((s) => ({ assistantOpen: !s.assistantOpen })),
  setAssistantTask: (assistantTask) => set({ assistantTask }),
}));

// An article editor window says whether it holds edits that leaving it would lose, here and to
// the application, which asks before a quit.
let unsavedEdits: () => boolean = () => false;

export function setUnsavedEditsCheck(check: (() => boolean) | null): void {
  unsavedEdits = check ?? (() => false);
  reportUnsavedEdits(check);
}

export const hasUnsavedEdits = () => unsavedEdits();
