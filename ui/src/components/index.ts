// The shared components every screen builds on. The board lives in
// ./board and is imported by the screens that need it.
export { AiContentReportDialog, REPORT_CATEGORIES, type ReportTarget } from "./AiContentReport";
export { Button, type ButtonVariant } from "./Button";
export { ConnectionSelect, useCadChoice, type CadChoice } from "./CadChoice";
export { confirm, type ConfirmOptions } from "./confirm";
export { ConfirmHost, Dialog } from "./Dialog";
export { EMPTY_REFUSAL, ErrorLine, RefusalLine, StatusLine } from "./ErrorLine";
export { CheckboxField, SelectField, TextField } from "./Field";
export { check, createForm, rules, useFollowingField, useForm, type FollowingField, type Form, type Rule } from "./form";
export { copyText } from "./clipboard";
export { onShownScreen, readDataUrl } from "./files";
export { ROW_TEXT_CHARS, rowText, when } from "./format";
export { Image } from "./Image";
export { isPictureRef, pagePicture, pictureQuery } from "./picture";
export { JsonView } from "./JsonView";
export { EmptyState, ListTitle, Table, type Column } from "./List";
export { List, useVirtualizer, type ListControl } from "./VirtualList";
export { ProgressBar } from "./Progress";
export { ROW_STEP, useRowPage, type RowPage } from "./RowPager";
export { Segmented } from "./Segmented";
export { Toasts, dismissToast, toast, type ToastKind } from "./Toast";
export {
  UNSAVED_DISCARD,
  UNSAVED_MESSAGE,
  UNSAVED_TITLE,
  UnsavedArea,
  UnsavedMark,
  UnsavedScope,
  guardUnsaved,
  useUnsaved,
  useUnsavedArea,
} from "./Unsaved";
