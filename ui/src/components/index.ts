// The shared components every screen builds on. The board lives in
// ./board and is imported by the screens that need it.
export { AiContentReportDialog, REPORT_CATEGORIES, type ReportTarget } from "./AiContentReport";
export { Button, type ButtonVariant } from "./Button";
export { ConnectionSelect, useCadChoice, type CadChoice } from "./CadChoice";
export { ConfirmHost, Dialog, confirm, type ConfirmOptions } from "./Dialog";
export { ErrorLine, StatusLine } from "./ErrorLine";
export { CheckboxField, SelectField, TextField } from "./Field";
export { check, createForm, rules, useForm, type Form, type Rule } from "./form";
export { copyText } from "./clipboard";
export { onShownScreen, readDataUrl } from "./files";
export { when } from "./format";
export { Frame } from "./Frame";
export { Image } from "./Image";
export { JsonView } from "./JsonView";
export { EmptyState, List, Table, type Column } from "./List";
export { ProgressBar, useProgress } from "./Progress";
export { Segmented } from "./Segmented";
export { SignInGate } from "./SignInGate";
export { Toasts, dismissToast, toast, type ToastKind } from "./Toast";
export {
  UNSAVED_DISCARD,
  UNSAVED_MESSAGE,
  UNSAVED_TITLE,
  UnsavedArea,
  UnsavedScope,
  guardUnsaved,
  useUnsaved,
  useUnsavedArea,
} from "./Unsaved";
