// The skills the back end offers for the outside AI clients and those the
// studio has installed for them.

/** One published skill package, as the manifest lists it. */
export interface RemoteSkill {
  skillId: string;
  skillVersion: string;
  targetClients: string[];
  installDirName?: string;
  minDesktopVersion?: string | null;
}

export interface InstalledSkill {
  skillId: string;
  client: string;
  skillVersion: string;
}

export interface SkillInstallResult {
  skillId: string;
  client: string;
  skillVersion: string;
  installedPath: string;
}

/** Whether the studio's built-in signing key can verify a package at all. */
export interface SigningKeyStatus {
  usable: boolean;
  /** The text an install would fail with; null when usable. */
  error: string | null;
}

/** The reason every install would fail, or "" when installs can go ahead (or nobody knows yet). */
export function installBlocked(key: SigningKeyStatus | undefined): string {
  return key && !key.usable ? (key.error ?? "") : "";
}

export const SKILL_CLIENTS = ["claude-code", "codex"] as const;

const CLIENT_LABELS: Record<string, string> = { "claude-code": "Claude Code", codex: "Codex" };

export function clientLabel(client: string): string {
  return CLIENT_LABELS[client] ?? client;
}

/** The manifest's packages; the answer comes unchecked, so anything else is no package. */
export function offeredSkills(manifest: unknown): RemoteSkill[] {
  const items = (manifest as { items?: unknown } | null)?.items;
  if (!Array.isArray(items)) return [];
  return items.filter(
    (i): i is RemoteSkill =>
      !!i &&
      typeof i === "object" &&
      typeof (i as RemoteSkill).skillId === "string" &&
      typeof (i as RemoteSkill).skillVersion === "string" &&
      Array.isArray((i as RemoteSkill).targetClients),
  );
}

/** The installed version of a skill for a client, if any. */
export function installedVersion(installed: readonly InstalledSkill[], skillId: string, client: string): string | undefined {
  return installed.find((s) => s.skillId === skillId && s.client === client)?.skillVersion;
}

/** What the offer's button for one client says: install, update, or nothing when current. */
export function skillAction(skill: RemoteSkill, client: string, installed: readonly InstalledSkill[]): string | null {
  const have = installedVersion(installed, skill.skillId, client);
  if (have === undefined) return `${clientLabel(client)}에 설치`;
  return have === skill.skillVersion ? null : "업데이트";
}
