// The render prompt being written, shared so that a template put to use
// fills the prompt box of the render form.
import { signal } from "@preact/signals";

export const renderPrompt = signal("");
