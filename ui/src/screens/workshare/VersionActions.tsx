// Version actions on the graph: restore or delete the chosen version (both
// confirmed), download its native file with progress, pick 2 to 8 versions
// for a merge node that is placed on the board before it is made, and save a
// picture of the graph. Each error text is shown as the core returned it; a
// cancelled save dialog shows nothing. Saves are kept with the project, so one
// that ends after a project switch reports there; a merge node is made once
// however often "만들기" is pressed.
import { useSignal } from "@preact/signals";
import { Button, ErrorLine, ProgressBar, StatusLine, TextField, confirm, useUnsaved, when } from "../../components";
import { BoardCard } from "../../components/board";
import { queryClient, useChanging } from "../../ipc/query";
import { CARD_W, type Placed } from "./graph";
import { editKey, thumbKey } from "./graphdata";
import { MERGE_MAX, MERGE_MIN, draftPosition, downloadPercent, fetchNativeFile, graphPicture, mergeArgs, nativeFile, saveGraphPicture, useNewestSave } from "./versions";

type Change = (command: string, args: Record<string, unknown>, sort?: string) => Promise<boolean>;

export interface VersionContext {
  document: unknown;
  placed: Placed[];
  edges: [Placed, Placed][];
  chosen: Placed | undefined;
  titleOf: (p: Placed) => string;
  /** Runs a graph edit in the project's order; false when it failed. */
  change: Change;
}

/** The version actions of one project's graph (the graph is keyed by it). */
export function useVersionActions(projectId: string) {
  const picks = useSignal<string[]>([]);
  const draft = useSignal<{ x: number; y: number; title: string } | null>(null);
  // A merge node placed but not made yet is work the user arranged.
  useUnsaved(() => draft.value !== null);
  // The project's newest save through the save dialog.
  const save = useNewestSave(projectId);
  const saving = save?.status === "pending";
  const merging = useChanging(editKey(projectId, "versions", "merge"));

  const fetchNative = (p: Placed, title: string) => {
    const file = nativeFile(p.node.raw);
    if (file) void fetchNativeFile(projectId, file, title).catch(() => undefined);
  };
  const exportPicture = (ctx: VersionContext) => {
    if (!ctx.placed.length) return;
    const cards = ctx.placed.map((p) => ({
      placed: p,
      title: ctx.titleOf(p),
      date: p.node.createdAt ? when(p.node.createdAt) : "",
      picture: p.key ? (queryClient.getQueryData<string | null>(thumbKey(p.key)) ?? null) : null,
    }));
    void saveGraphPicture(projectId, () => graphPicture(cards, ctx.edges)).catch(() => undefined);
  };

  const restore = async (ctx: VersionContext, p: Placed, title: string) => {
    const yes = await confirm({
      title: "버전 복원",
      message: `"${title}" 버전으로 복원할까요?`,
      confirmLabel: "복원",
    });
    if (yes) await ctx.change("workshare_version_restore", { versionId: p.node.id });
  };
  const remove = async (ctx: VersionContext, p: Placed, title: string) => {
    const yes = await confirm({
      title: "버전 삭제",
      message: `"${title}" 버전을 삭제할까요? 되돌릴 수 없습니다.`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    if (await ctx.change("workshare_version_delete", { versionId: p.node.id }))
      picks.value = picks.value.filter((id) => id !== p.node.id);
  };
  const togglePick = (id: string) => {
    picks.value = picks.value.includes(id) ? picks.value.filter((x) => x !== id) : [...picks.value, id];
  };
  const parentsOf = (ctx: VersionContext) =>
    picks.value.map((id) => ctx.placed.find((p) => p.node.id === id)).filter((p): p is Placed => !!p);
  const createMerge = async (ctx: VersionContext) => {
    const d = draft.value;
    // A merge on its way refuses the press (runEdit's sort).
    if (!d) return;
    const ok = await ctx.change("workshare_merge_create", mergeArgs(ctx.document, parentsOf(ctx), d.title, d.x, d.y), "merge");
    if (ok) {
      draft.value = null;
      picks.value = [];
    }
  };

  const bar = (ctx: VersionContext) => {
    const c = ctx.chosen;
    const title = c ? ctx.titleOf(c) : "";
    const parents = parentsOf(ctx);
    const d = saving ? save?.download : undefined;
    const savedPath = save?.status === "success" ? save.savedPath : "";
    return (
      <div class="stack version-bar" aria-label="버전 작업" role="group">
        <div class="row wrap">
          {c ? (
            <>
              <span class="version-chosen">
                선택한 버전: <strong>{title}</strong>
              </span>
              <Button small variant="secondary" onClick={() => void restore(ctx, c, title)}>
                이 버전으로 복원
              </Button>
              <Button small variant="danger" onClick={() => void remove(ctx, c, title)}>
                버전 삭제
              </Button>
              {nativeFile(c.node.raw) ? (
                <Button small variant="secondary" busy={!!d} disabled={saving} onClick={() => fetchNative(c, title)}>
                  네이티브 파일 내려받기
                </Button>
              ) : null}
              <Button small variant="ghost" onClick={() => togglePick(c.node.id)}>
                {picks.value.includes(c.node.id) ? "병합에서 빼기" : "병합에 추가"}
              </Button>
            </>
          ) : (
            <span class="meta">버전을 선택하면 복원, 삭제, 내려받기를 할 수 있습니다.</span>
          )}
          <Button small variant="ghost" busy={saving && !d} disabled={saving} onClick={() => exportPicture(ctx)}>
            캔버스를 이미지로 저장
          </Button>
        </div>
        {parents.length ? (
          <div class="row wrap">
            <span class="meta">
              병합할 버전 {parents.length}개: {parents.map(ctx.titleOf).join(", ")}
            </span>
            <Button
              small
              disabled={parents.length < MERGE_MIN || parents.length > MERGE_MAX || !!draft.value}
              onClick={() => (draft.value = { ...draftPosition(parents, ctx.placed), title: "" })}
            >
              병합 노드 만들기
            </Button>
            <Button small variant="ghost" onClick={() => ((picks.value = []), (draft.value = null))}>
              병합 선택 비우기
            </Button>
          </div>
        ) : null}
        {draft.value ? <StatusLine text="새 병합 노드를 원하는 자리로 끌어 놓고 이름을 정한 뒤 만드세요." /> : null}
        {d ? <ProgressBar percent={downloadPercent(d.artifactId)} label={`"${d.title}" 네이티브 파일 내려받는 중`} /> : null}
        {savedPath ? <StatusLine text={`저장했습니다: ${savedPath}`} /> : null}
        {save ? <ErrorLine failure={save} /> : null}
      </div>
    );
  };

  const draftCard = (ctx: VersionContext) => {
    const d = draft.value;
    if (!d) return null;
    const parents = parentsOf(ctx);
    return (
      <BoardCard
        key="merge-draft"
        id="merge-draft"
        x={d.x}
        y={d.y}
        width={CARD_W}
        label="새 병합 노드"
        class="merge-draft"
        onMove={(x, y) => {
          draft.value = { ...d, x, y };
          return true;
        }}
        title={<strong>새 병합 노드</strong>}
      >
        <form
          class="stack"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void createMerge(ctx);
          }}
        >
          <TextField
            label="병합 이름"
            maxLength={120}
            placeholder="Merge"
            value={d.title}
            onValue={(v) => (draft.value = { ...d, title: v })}
          />
          <p class="meta">부모: {parents.map(ctx.titleOf).join(" → ")}</p>
          <div class="row">
            <Button small type="submit" busy={merging}>
              만들기
            </Button>
            <Button small variant="ghost" disabled={merging} onClick={() => (draft.value = null)}>
              취소
            </Button>
          </div>
        </form>
      </BoardCard>
    );
  };

  return { bar, draftCard };
}
