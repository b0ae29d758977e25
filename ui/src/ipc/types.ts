// Payloads that several screens share.

export interface AuthState {
  loggedIn: boolean;
  id: string | null;
  email: string | null;
  name: string | null;
  role: string | null;
  avatarUrl: string | null;
  /** The last account of this machine, while the back end cannot be reached. */
  offline?: boolean;
  /** What the core tells this account once (what it adopted of an earlier version). */
  notice?: string;
}

export interface CadConnection {
  clientId: string;
  documentName?: string;
  cadVersion?: string;
  documents?: Record<string, unknown>[];
  [key: string]: unknown;
}

export interface PlatformStatus {
  connected: boolean;
  listening: boolean;
  port: number;
  pipeListening: boolean;
  connection: CadConnection | null;
  connections: CadConnection[];
}

export type CadStatus = Record<string, PlatformStatus | undefined>;

/** A file the user saved through the native save dialog. */
export interface SavedFile {
  savedPath: string;
  bytes: number;
}
