// Which screen is open.
import { signal } from "@preact/signals";
import { FIRST_SCREEN, SCREENS } from "../screens/registry";

export const currentScreen = signal(FIRST_SCREEN);

export function navigate(id: string): void {
  if (SCREENS.some((s) => s.id === id)) currentScreen.value = id;
}
