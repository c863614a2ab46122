// The fingerprint form shared by the template page and the accounts page, with its template store
// and the account dialog "指纹环境".
export * from "./form";
export { initialTemplateState, useFingerprintTemplateStore } from "./store";
export { Field, FingerprintFieldsEditor, GuideLink } from "./FieldsEditor";
export { AccountFingerprintDialog, localeArgs, type FingerprintAccount } from "./AccountFingerprintDialog";
