export { ConfigForm, type ConfigFormProps } from "./ConfigForm";
