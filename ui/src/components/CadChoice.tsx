// The CAD program and plug-in a screen works with, following the connections.
import { useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import type { CadConnection } from "../ipc/types";
import { connectionLabel, firstConnected, useCadStatus } from "../state/cad";
import { SelectField } from "./Field";

export interface CadChoice {
  platform: Signal<string>;
  /** The chosen plug-in's client id; empty while the program has none. */
  client: Signal<string>;
  /** The chosen program's connected plug-ins. */
  connections: CadConnection[];
}

/**
 * A program that is not connected gives way to the first one that is, and
 * the plug-in to the program's first when the chosen one leaves, unless
 * `stays` says the choice is held (a screen that keeps showing what the
 * plug-in had open, until the user moves on).
 */
export function useCadChoice(initial = "autocad", stays?: (platform: string, client: string) => boolean): CadChoice {
  const platform = useSignal(initial);
  const client = useSignal("");
  const cad = useCadStatus();
  const all = cad.status;
  const held = () => stays?.(platform.peek(), client.peek()) ?? false;
  useEffect(() => {
    if (!all[platform.value]?.connected && !held()) {
      const first = firstConnected(all);
      if (first) platform.value = first;
    }
  }, [all]);
  const connections = all[platform.value]?.connections ?? [];
  useEffect(() => {
    if (!connections.some((c) => c.clientId === client.value) && !held()) client.value = connections[0]?.clientId ?? "";
  }, [all, platform.value]);
  return { platform, client, connections };
}

/** The choice of plug-in, offered only when the program has several connected. */
export function ConnectionSelect({ choice }: { choice: CadChoice }) {
  if (choice.connections.length < 2) return null;
  return (
    <SelectField
      label="연결된 문서"
      value={choice.client.value}
      onValue={(v) => (choice.client.value = v)}
      options={choice.connections.map((c) => ({ value: c.clientId, label: connectionLabel(c) }))}
    />
  );
}
