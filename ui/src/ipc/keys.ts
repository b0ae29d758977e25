// The keys of the readings that more than one screen shows or changes, and
// of those core events concern. A key names what a reading is about, most
// general first, so a prefix names everything below it: invalidating
// workshareProject(id) reads again every reading of that project. A reading
// only its own screen shows keys itself the same way, from its area's name.
export const keys = {
  // CAD bridge
  cadStatus: ["cad", "status"] as const,

  // Workshare projects
  workshareProjects: ["workshare", "projects"] as const,
  /** Everything read of one project: its graph, comments, members, … */
  workshareProject: (projectId: string) => ["workshare", "project", projectId] as const,
  workshareGraph: (projectId: string) => ["workshare", "project", projectId, "graph"] as const,
  /** The user's own notifications (the bell), whichever project is open. */
  workshareNotifications: ["workshare", "notifications"] as const,

  // Local workspaces
  localWorkspaces: ["workspaces", "list"] as const,
  /** Everything read of one local workspace. */
  localWorkspace: (workspaceId: string) => ["workspaces", "workspace", workspaceId] as const,

  // Recent projects
  recentProjects: ["recent"] as const,

  // Rendering
  renderSessions: ["rendering", "sessions"] as const,
  /** Everything read of one render session: its history, … */
  renderSession: (sessionId: string) => ["rendering", "session", sessionId] as const,
  renderHistory: (sessionId: string) => ["rendering", "session", sessionId, "history"] as const,

  // Agent

  // Canvas
  /** Everything the shared canvas reads of one project: notes, groups, layer sessions. */
  canvasProject: (projectId: string) => ["canvas", "project", projectId] as const,

  // Community

  // Account and administration
  /** The signed-in account's own record (name, picture, …). */
  accountProfile: ["account", "profile"] as const,
  /** The signed-in account's credit balance: a redeemed coupon or anything spent changes it. */
  accountCredits: ["account", "credits"] as const,

  // Plug-ins, skills and settings
};
