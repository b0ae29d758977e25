// What the MCP commands answer and how it reads on screen.
import { dateTime } from "../../components/format";

export interface McpClientStatus {
  client: string;
  installed: boolean;
  registered: boolean;
  legacyRegistration: boolean;
  configPath: string;
  lastSeenMs: number | null;
}

export interface McpClientsReport {
  launcherPath: string;
  claudeCode: McpClientStatus;
  codex: McpClientStatus;
}

/** Per platform: whether outside clients may run scripts there. */
export type ScriptGate = Record<string, boolean>;

/** Client name -> last seen, in milliseconds since the epoch. */
export type LiveClients = Record<string, number>;

export const CLIENT_LABELS: Record<string, string> = { "claude-code": "Claude Code", codex: "Codex" };

export function clientLabel(name: string): string {
  return CLIENT_LABELS[name] ?? name;
}

export function registrationText(s: McpClientStatus): string {
  if (s.registered) return "등록됨";
  if (s.legacyRegistration) return "이전 등록이 남아 있음";
  return "등록 안 됨";
}

/** Milliseconds since the epoch as the user's local date and time. */
export function whenMs(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "";
  return dateTime(new Date(ms));
}

/** Clients seen lately, the most recent first. */
export function liveList(live: LiveClients): { name: string; at: number }[] {
  return Object.entries(live)
    .filter(([, at]) => typeof at === "number")
    .map(([name, at]) => ({ name, at }))
    .sort((a, b) => b.at - a.at || a.name.localeCompare(b.name));
}
