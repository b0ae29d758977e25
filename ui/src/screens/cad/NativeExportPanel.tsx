// "네이티브 내보내기": a free path in the core's native-export folder to hand
// to the plug-in's export, the manifest once the file is there, and the
// exports made here with open, save a copy, import into CAD and delete.
// Each is a change of the machine's files (a sign-out leaves it going). The
// path is one too: a name free when asked, handed to the user, never read
// again under them.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import {
  Button,
  ErrorLine,
  SelectField,
  StatusLine,
  TextField,
  UnsavedArea,
  copyText,
  guardUnsaved,
  useUnsaved,
  useUnsavedArea,
  when,
} from "../../components";
import { forgetChanges, runChange, useChange, useLastChange, type Core } from "../../ipc/query";
import { useSelection, type Selection, type Shown } from "../../state/selection";
import { PLATFORMS, cadStatusNow, platformLabel } from "../../state/cad";
import {
  deleteExports,
  deletionText,
  exportPath,
  importIntoCad,
  loadExports,
  openExport,
  saveCopy,
  saveManifest,
  storeExports,
  withExport,
  withoutDeleted,
  type ExportPath,
  type ImportTarget,
  type NativeExport,
} from "./nativeExports";

const OPTIONS = PLATFORMS.map(([value, label]) => ({ value, label }));

function activeDocument(platform: string): string {
  const c = cadStatusNow()[platform]?.connection as Record<string, unknown> | null | undefined;
  const name = c?.documentName;
  return typeof name === "string" ? name : "";
}

// An import runs in the plug-in and belongs to its file: the file's form,
// closed and opened again, shows it still running or its error, and never
// starts a second one while it runs.
const importKey = (fileName: string) => ["cad", "native", "import", fileName] as const;
/** The panel's other actions, one at a time. */
const ACTION = ["cad", "native", "action"] as const;

/** An import's outcome goes with its file: a later file of the name starts afresh. */
const forgetImport = (fileName: string) => forgetChanges(importKey(fileName));

function ImportForm({ item, shown, onDone }: { item: NativeExport; shown: Selection<string>; onDone: (text: string, at: Shown<string>) => void }) {
  const first = item.platform || "autocad";
  const platform = useSignal(first);
  const layer = useSignal("");
  const tag = useSignal("");
  const doc = useSignal("");
  const last = useLastChange(importKey(item.fileName), { exact: true });
  useUnsaved(() => platform.value !== first || [layer, tag, doc].some((f) => f.value.trim() !== ""));
  const run = async () => {
    const target = platform.value;
    const at = shown.now();
    const t: ImportTarget = { targetPlatform: target, targetLayer: layer.value, targetTag: tag.value, targetDocumentName: doc.value };
    const done = await runChange(
      { item: importKey(item.fileName), machine: true, gcTime: Infinity, run: (v: ImportTarget, core) => importIntoCad(core, item.fileName, v) },
      t,
    ).then(
      () => true,
      () => false,
    );
    if (done) onDone(`${item.fileName}을(를) ${platformLabel(target)}로 가져왔습니다`, at);
  };
  return (
    <div class="native-import" aria-label={`${item.fileName} CAD로 가져오기`}>
      <div class="native-import-fields">
        <SelectField label="대상 프로그램" value={platform.value} onValue={(v) => (platform.value = v)} options={OPTIONS} />
        <TextField label="레이어 (선택)" value={layer.value} onValue={(v) => (layer.value = v)} maxLength={256} />
        <TextField label="태그 (선택)" value={tag.value} onValue={(v) => (tag.value = v)} maxLength={256} />
        <TextField label="문서 이름 (선택)" value={doc.value} onValue={(v) => (doc.value = v)} maxLength={512} />
      </div>
      <div class="row">
        <Button small busy={last.isPending} onClick={() => void run()}>
          가져오기
        </Button>
      </div>
      <ErrorLine failure={last} />
    </div>
  );
}

export function NativeExportPanel() {
  const platform = useSignal("autocad");
  const name = useSignal("");
  const issued = useSignal<(ExportPath & { platform: string }) | null>(null);
  const exports = useSignal<NativeExport[]>([]);
  const chosen = useSignal<string[]>([]);
  // The file whose import form is open.
  const importing = useSelection<string>();
  const status = useSignal("");
  // One action at a time; its error or outcome replaces the last one.
  const action = useChange({
    item: ACTION,
    machine: true,
    onMutate: () => void (status.value = ""),
    run: ({ run }: { what: string; run: (core: Core) => Promise<void> }, core) => run(core),
  });
  // What is typed in a file's import form, dropped when another file's opens.
  const work = useUnsavedArea();

  useEffect(() => {
    exports.value = loadExports();
  }, []);

  const set = (list: NativeExport[]) => {
    exports.value = list;
    storeExports(list);
  };
  // What an action sends is taken when pressed, whatever is chosen while it runs.
  const act = (what: string, run: (core: Core) => Promise<void>) => action.mutateAsync({ what, run }).catch(() => undefined);
  const acting = action.isPending;
  const busy = acting ? (action.variables?.what ?? "") : "";

  // The path belongs to the program it was asked for.
  const getPath = () => {
    const asked = platform.value;
    const stem = name.value;
    return act("path", async (core) => {
      const p = await exportPath(core, asked, stem);
      issued.value = { ...p, platform: asked };
    });
  };
  const saveIssued = () => {
    const p = issued.value;
    if (!p) return;
    const e: NativeExport = {
      fileName: p.fileName,
      path: p.path,
      platform: p.platform,
      documentName: activeDocument(p.platform),
      exportedAt: new Date().toISOString(),
    };
    return act("manifest", async (core) => {
      await saveManifest(core, e);
      set(withExport(exports.value, e));
      issued.value = null;
      status.value = `${e.fileName}의 매니페스트를 저장했습니다`;
    });
  };
  const remove = () => {
    const asked = chosen.value;
    return act("delete", async (core) => {
      const d = await deleteExports(core, asked);
      set(withoutDeleted(exports.value, d));
      // What was kept for a file goes with it: its import's outcome, its open form.
      for (const gone of [...d.deleted.map((x) => x.fileName), ...d.missing]) {
        forgetImport(gone);
        if (importing.is(gone)) importing.choose(null);
      }
      // A file chosen while it ran stays chosen.
      chosen.value = chosen.value.filter((x) => !asked.includes(x));
      status.value = deletionText(d);
    });
  };
  const toggle = (fileName: string, on: boolean) => {
    chosen.value = on ? [...chosen.value, fileName] : chosen.value.filter((x) => x !== fileName);
  };

  const p = issued.value;
  return (
    <section class="card native-export" aria-label="네이티브 내보내기">
      <h2 class="section-title">네이티브 내보내기</h2>
      <p class="meta">CAD 플러그인의 내보내기에 넘겨줄 경로를 받고, 파일이 생기면 매니페스트를 저장합니다.</p>
      <div class="native-export-form">
        <SelectField label="프로그램" value={platform.value} onValue={(v) => (platform.value = v)} options={OPTIONS} />
        <TextField label="파일 이름 (선택)" value={name.value} onValue={(v) => (name.value = v)} placeholder="layers" />
        <Button busy={busy === "path"} disabled={acting} onClick={() => void getPath()}>
          경로 받기
        </Button>
      </div>
      {p ? (
        <div class="native-issued" aria-label="받은 경로">
          <dl class="facts">
            <dt>내보낼 경로</dt>
            <dd class="mono">{p.path}</dd>
            <dt>매니페스트</dt>
            <dd class="mono">{p.manifestFileName}</dd>
          </dl>
          <div class="row wrap">
            <Button small variant="secondary" onClick={() => void copyText(p.path)}>
              경로 복사
            </Button>
            <Button small busy={busy === "manifest"} disabled={acting} onClick={() => void saveIssued()}>
              매니페스트 저장
            </Button>
          </div>
        </div>
      ) : null}
      <ErrorLine failure={action} />
      {status.value ? <StatusLine text={status.value} /> : null}

      <h3 class="section-subtitle">내보낸 파일</h3>
      <UnsavedArea area={work}>
        {exports.value.length ? (
          <ul class="plain-list native-list">
            {exports.value.map((e) => (
              <li key={e.fileName} class="native-item">
                <div class="native-item-head">
                  <input
                    type="checkbox"
                    aria-label={`${e.fileName} 고르기`}
                    checked={chosen.value.includes(e.fileName)}
                    onChange={(ev) => toggle(e.fileName, (ev.currentTarget as HTMLInputElement).checked)}
                  />
                  <strong class="native-name">{e.fileName}</strong>
                  <span class="meta">
                    {[platformLabel(e.platform), e.documentName, e.exportedAt ? when(e.exportedAt) : ""].filter(Boolean).join(" · ")}
                  </span>
                </div>
                <div class="row wrap">
                  <Button
                    small
                    variant="secondary"
                    busy={busy === `open:${e.fileName}`}
                    disabled={acting}
                    onClick={() => void act(`open:${e.fileName}`, (core) => openExport(core, e.path).then(() => undefined))}
                  >
                    열기
                  </Button>
                  <Button
                    small
                    variant="secondary"
                    busy={busy === `copy:${e.fileName}`}
                    disabled={acting}
                    onClick={() =>
                      void act(`copy:${e.fileName}`, async (core) => {
                        const saved = await saveCopy(core, e.fileName);
                        if (saved) status.value = `${saved.savedPath}에 저장했습니다`;
                      })
                    }
                  >
                    다른 이름으로 저장
                  </Button>
                  <Button
                    small
                    variant="secondary"
                    aria-expanded={importing.value.value === e.fileName}
                    onClick={() => {
                      const next = importing.is(e.fileName) ? null : e.fileName;
                      void guardUnsaved(() => importing.choose(next), work);
                    }}
                  >
                    CAD로 가져오기
                  </Button>
                </div>
                {importing.value.value === e.fileName ? (
                  <ImportForm
                    item={e}
                    shown={importing}
                    onDone={(text, at) => {
                      // A form opened meanwhile (another file's, or this one's again) stays.
                      importing.follow(at, () => importing.choose(null));
                      status.value = text;
                    }}
                  />
                ) : null}
              </li>
            ))}
          </ul>
        ) : (
          <p class="meta">아직 내보낸 파일이 없습니다.</p>
        )}
      </UnsavedArea>
      {exports.value.length ? (
        <div class="row">
          <Button
            variant="danger"
            small
            disabled={!chosen.value.length || acting}
            busy={busy === "delete"}
            onClick={() => void remove()}
          >
            {chosen.value.length > 1 ? `고른 파일 ${chosen.value.length}개 삭제` : "삭제"}
          </Button>
        </div>
      ) : null}
    </section>
  );
}
