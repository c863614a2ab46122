// The interface's knowledge-base layer: typed command wrappers, streams and the status store.
export * from "./schemas";
export * from "./commands";
export { kbApi, type KbInput, type ImportUrlInput } from "./api";
export {
  startGeneration,
  listenIndexRebuild,
  type GenerationKind,
  type GenerationHandlers,
  type GenerationStream,
  type RebuildHandlers,
} from "./stream";
export {
  useKbStatusStore,
  resetKbStatusStore,
  deriveKbState,
  kbStateBadge,
  runKeyStep,
  refreshLlmConfigured,
  startKbBridge,
  initialConnection,
  type KbState,
  type KbErrorRecord,
} from "./status";
