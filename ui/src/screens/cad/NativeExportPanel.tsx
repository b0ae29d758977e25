// "네이티브 내보내기": a free path in the core's native-export folder to hand
// to the plug-in's export, the manifest once the file is there, and the
// exports made here with open, save a copy, import into CAD and delete.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, SelectField, StatusLine, TextField, copyText, when } from "../../components";
import { errorText } from "../../ipc";
import { PLATFORMS, cadStatus, platformLabel } from "../../state/cad";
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
  type NativeExport,
} from "./nativeExports";

const OPTIONS = PLATFORMS.map(([value, label]) => ({ value, label }));

function activeDocument(platform: string): string {
  const c = cadStatus.value[platform]?.connection as Record<string, unknown> | null | undefined;
  const name = c?.documentName;
  return typeof name === "string" ? name : "";
}

function ImportForm({ item, onDone }: { item: NativeExport; onDone: (text: string) => void }) {
  const platform = useSignal(item.platform || "autocad");
  const layer = useSignal("");
  const tag = useSignal("");
  const doc = useSignal("");
  const busy = useSignal(false);
  const error = useSignal("");
  const run = async () => {
    busy.value = true;
    error.value = "";
    try {
      await importIntoCad(item.fileName, {
        targetPlatform: platform.value,
        targetLayer: layer.value,
        targetTag: tag.value,
        targetDocumentName: doc.value,
      });
      onDone(`${item.fileName}을(를) ${platformLabel(platform.value)}로 가져왔습니다`);
    } catch (e) {
      error.value = errorText(e);
    } finally {
      busy.value = false;
    }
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
        <Button small busy={busy.value} onClick={() => void run()}>
          가져오기
        </Button>
      </div>
      <ErrorLine text={error.value} />
    </div>
  );
}

export function NativeExportPanel() {
  const platform = useSignal("autocad");
  const name = useSignal("");
  const issued = useSignal<(ExportPath & { platform: string }) | null>(null);
  const exports = useSignal<NativeExport[]>([]);
  const chosen = useSignal<string[]>([]);
  const importing = useSignal<string | null>(null);
  const busy = useSignal("");
  const error = useSignal("");
  const status = useSignal("");

  useEffect(() => {
    exports.value = loadExports();
  }, []);

  const set = (list: NativeExport[]) => {
    exports.value = list;
    storeExports(list);
  };
  // One action at a time; its error or outcome replaces the last one.
  const act = async (what: string, f: () => Promise<void>) => {
    busy.value = what;
    error.value = "";
    status.value = "";
    try {
      await f();
    } catch (e) {
      error.value = errorText(e);
    } finally {
      busy.value = "";
    }
  };

  const getPath = () =>
    act("path", async () => {
      const p = await exportPath(platform.value, name.value);
      issued.value = { ...p, platform: platform.value };
    });
  const saveIssued = () =>
    act("manifest", async () => {
      const p = issued.value;
      if (!p) return;
      const e: NativeExport = {
        fileName: p.fileName,
        path: p.path,
        platform: p.platform,
        documentName: activeDocument(p.platform),
        exportedAt: new Date().toISOString(),
      };
      await saveManifest(e);
      set(withExport(exports.value, e));
      issued.value = null;
      status.value = `${e.fileName}의 매니페스트를 저장했습니다`;
    });
  const remove = () =>
    act("delete", async () => {
      const d = await deleteExports(chosen.value);
      set(withoutDeleted(exports.value, d));
      chosen.value = [];
      status.value = deletionText(d);
    });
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
        <Button busy={busy.value === "path"} onClick={() => void getPath()}>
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
            <Button small busy={busy.value === "manifest"} onClick={() => void saveIssued()}>
              매니페스트 저장
            </Button>
          </div>
        </div>
      ) : null}
      <ErrorLine text={error.value} />
      {status.value ? <StatusLine text={status.value} /> : null}

      <h3 class="section-subtitle">내보낸 파일</h3>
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
                <Button small variant="secondary" onClick={() => void act("open", () => openExport(e.path).then(() => undefined))}>
                  열기
                </Button>
                <Button
                  small
                  variant="secondary"
                  onClick={() =>
                    void act("copy", async () => {
                      const saved = await saveCopy(e.fileName);
                      if (saved) status.value = `${saved.savedPath}에 저장했습니다`;
                    })
                  }
                >
                  다른 이름으로 저장
                </Button>
                <Button
                  small
                  variant="secondary"
                  aria-expanded={importing.value === e.fileName}
                  onClick={() => (importing.value = importing.value === e.fileName ? null : e.fileName)}
                >
                  CAD로 가져오기
                </Button>
              </div>
              {importing.value === e.fileName ? (
                <ImportForm
                  item={e}
                  onDone={(text) => {
                    importing.value = null;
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
      {exports.value.length ? (
        <div class="row">
          <Button variant="danger" small disabled={!chosen.value.length} busy={busy.value === "delete"} onClick={() => void remove()}>
            {chosen.value.length > 1 ? `고른 파일 ${chosen.value.length}개 삭제` : "삭제"}
          </Button>
        </div>
      ) : null}
    </section>
  );
}
