import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../../test/fake-bridge";
import { DRAFT_NAME, DraftKeeper, type SaveInput, type SoftwareSession } from "./drafts";

const DOC = "autocad-path-" + "a".repeat(64);

const stored = (input: SaveInput, id: string, revision: number): SoftwareSession => ({
  id,
  projectId: input.documentId,
  platform: "autocad",
  kind: "draft",
  name: input.name,
  baseSessionId: null,
  schemaVersion: 1,
  payload: input.payload as Record<string, unknown>,
  revision,
  documentName: "평면.dwg",
  createdAt: "2026-01-01T00:00:00.000Z",
  updatedAt: `2026-01-01T00:00:0${revision}.000Z`,
  lastOpenedAt: "2026-01-01T00:00:00.000Z",
});

/** A save that answers like the store: a new draft gets d1, every save raises the revision. */
function store() {
  const inputs: SaveInput[] = [];
  let revision = 0;
  const save = vi.fn(async (input: SaveInput) => {
    inputs.push(input);
    if ((input.expectedRevision ?? 0) !== revision) throw "CONFLICT: software session changed";
    revision++;
    return stored(input, "d1", revision);
  });
  return { inputs, save, bumpElsewhere: () => revision++ };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("draft keeper", () => {
  it("saves once a moment after the last change, then names the revision it got", async () => {
    const s = store();
    const k = new DraftKeeper(s.save, 1000);
    k.attach(DOC, null);
    k.changed({ request: "레" });
    await vi.advanceTimersByTimeAsync(600);
    k.changed({ request: "레이어" });
    await vi.advanceTimersByTimeAsync(600);
    expect(s.save).not.toHaveBeenCalled();
    expect(k.status.value).toBe("waiting");
    await vi.advanceTimersByTimeAsync(400);
    expect(s.inputs).toEqual([
      { documentId: DOC, sessionId: null, name: DRAFT_NAME, baseSessionId: null, payload: { request: "레이어" }, expectedRevision: 0 },
    ]);
    expect(k.status.value).toBe("saved");
    expect(k.savedAt.value).toBe("2026-01-01T00:00:01.000Z");
    k.changed({ request: "레이어 목록" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.inputs[1]).toMatchObject({ sessionId: "d1", expectedRevision: 1, payload: { request: "레이어 목록" } });
    // The same content again is nothing to save.
    k.changed({ request: "레이어 목록" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.save).toHaveBeenCalledTimes(2);
  });

  it("saves a change made during a save after it, with the new revision", async () => {
    const first = deferred<SoftwareSession>();
    const inputs: SaveInput[] = [];
    const save = vi.fn((input: SaveInput) => {
      inputs.push(input);
      return inputs.length === 1 ? first.promise : Promise.resolve(stored(input, "d7", 4));
    });
    const k = new DraftKeeper(save, 1000);
    k.attach(DOC, { id: "d7", revision: 2 });
    k.changed({ request: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(k.status.value).toBe("saving");
    k.changed({ request: "ab" });
    first.resolve(stored(inputs[0], "d7", 3));
    await vi.advanceTimersByTimeAsync(1000);
    expect(inputs.map((i) => [i.payload, i.expectedRevision])).toEqual([
      [{ request: "a" }, 2],
      [{ request: "ab" }, 3],
    ]);
    expect(k.status.value).toBe("saved");
  });

  it("stops on a revision conflict, keeps the latest work, and saves it over the stored draft when told", async () => {
    const s = store();
    const k = new DraftKeeper(s.save, 1000);
    k.attach(DOC, null);
    k.changed({ request: "mine" });
    await vi.advanceTimersByTimeAsync(1000);
    // Another window saves the draft meanwhile.
    s.bumpElsewhere();
    k.changed({ request: "mine, more" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(k.status.value).toBe("conflict");
    expect(k.error.value).toBe("CONFLICT: software session changed");
    k.changed({ request: "mine, more still" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.save).toHaveBeenCalledTimes(2);
    expect(k.hasPending()).toBe(true);

    await k.overwrite({ id: "d1", revision: 2 });
    expect(s.inputs[2]).toMatchObject({ sessionId: "d1", expectedRevision: 2, payload: { request: "mine, more still" } });
    expect(k.status.value).toBe("saved");
    expect(k.hasPending()).toBe(false);
  });

  it("reads a vanished draft as a conflict too", async () => {
    const k = new DraftKeeper(() => Promise.reject("CONFLICT: software session no longer exists"), 1000);
    k.attach(DOC, { id: "d1", revision: 3 });
    k.changed({ request: "x" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(k.status.value).toBe("conflict");
  });

  it("shows another failure as returned and tries again with the next change", async () => {
    let fail = true;
    const inputs: SaveInput[] = [];
    const k = new DraftKeeper(async (input) => {
      inputs.push(input);
      if (fail) throw "DB_BUSY: local session database";
      return stored(input, "d1", 1);
    }, 1000);
    k.attach(DOC, null);
    k.changed({ request: "x" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(k.status.value).toBe("failed");
    expect(k.error.value).toBe("DB_BUSY: local session database");
    fail = false;
    k.changed({ request: "xy" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(inputs.map((i) => i.payload)).toEqual([{ request: "x" }, { request: "xy" }]);
    expect(k.status.value).toBe("saved");
    expect(k.error.value).toBe("");
  });

  it("saves what waits at once when flushed, and keeps changes made without a drawing for the next one", async () => {
    const s = store();
    const k = new DraftKeeper(s.save, 1000);
    k.attach(DOC, null);
    k.changed({ request: "before the switch" });
    await k.flush();
    expect(s.inputs).toHaveLength(1);
    k.detach();
    k.changed({ request: "typed meanwhile" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.inputs).toHaveLength(1);
    expect(k.hasPending()).toBe(true);
  });
});
