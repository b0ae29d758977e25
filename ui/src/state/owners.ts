// State kept per owner (a project, a workspace, a session, a post): the
// drafts typed for it, and whatever else must go with it and only with it.

/** State kept per owner key, made on first use and kept until forgotten. */
export interface PerOwner<T> {
  of(owner: string): T;
  has(owner: string): boolean;
  forget(owner: string): void;
  /** Forgets every owner's (another account signed in). */
  forgetAll(): void;
  /** What every owner has now. */
  values(): T[];
}

export function perOwner<T>(make: (owner: string) => T): PerOwner<T> {
  const all = new Map<string, T>();
  return {
    of(owner) {
      let v = all.get(owner);
      if (v === undefined) all.set(owner, (v = make(owner)));
      return v;
    },
    has: (owner) => all.has(owner),
    forget: (owner) => void all.delete(owner),
    forgetAll: () => all.clear(),
    values: () => [...all.values()],
  };
}

