// "워크쉐어로 보내기": the selection of a connected CAD program exported into
// staging, its semantic evidence reviewed, then published as a version of a
// workshare project. Closing the dialog without publishing (취소, Escape, a
// click outside) discards the preparation; Escape and a click outside ask
// first once it is there to review, and do nothing while it publishes, so
// the publish's outcome is always shown.
import { useSignal } from "@preact/signals";
import {
  Button,
  CheckboxField,
  Dialog,
  ErrorLine,
  ProgressBar,
  SelectField,
  StatusLine,
  TextField,
  useRowPage,
  useUnsaved,
} from "../../components";
import { useCoreQuery } from "../../ipc/query";
import { PLATFORMS, connectionLabel, platformLabel, useCadStatus } from "../../state/cad";
import { graphQuery } from "../workshare/graphdata";
import { projectsQuery, readProjects } from "../workshare/projects";
import {
  COLLECTION_LABELS,
  PHASE_LABELS,
  closeReceive,
  composeSemanticObjects,
  discardReceive,
  modelsOf,
  prepareSelection,
  publishPreparation,
  receive,
  refusalOf,
  startReceiveEvents,
  type Evidence,
} from "./receive";

const NEW_MODEL = "";

function EvidencePane({ evidence, kept, onKept, disabled }: { evidence: Evidence; kept: Set<number>; onKept: (i: number, on: boolean) => void; disabled: boolean }) {
  // A plug-in may send many thousands: drawn a step at a time.
  const elements = useRowPage(evidence.sourceElements);
  // A preparation under review is work the user would lose by closing.
  useUnsaved(() => receive.value?.status === "review");
  return (
    <section class="stack receive-evidence" aria-label="시맨틱 증거">
      <dl class="facts">
        <dt>원본 프로그램</dt>
        <dd>{evidence.platform ? platformLabel(evidence.platform) : "알 수 없음"}</dd>
        <dt>단위</dt>
        <dd>{evidence.units ?? "알 수 없음"}</dd>
      </dl>
      {evidence.sourceElements.length ? (
        <div class="receive-table">
          <table class="table">
            <thead>
              <tr>
                <th>요소 ID</th>
                <th>카테고리</th>
                <th>패밀리</th>
                <th>유형</th>
              </tr>
            </thead>
            <tbody>
              {elements.shown.map((s, i) => (
                <tr key={i}>
                  <td>{s.elementId}</td>
                  <td>{s.category}</td>
                  <td>{s.family}</td>
                  <td>{s.type}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {elements.pager}
        </div>
      ) : null}
      <fieldset class="stack receive-concepts">
        <legend>개념 증거</legend>
        {evidence.concepts.length ? (
          evidence.concepts.map((c, i) => (
            <CheckboxField
              key={i}
              label={c.concept}
              checked={kept.has(i)}
              disabled={disabled || !c.sourceObjectIds.length}
              onChecked={(on) => onKept(i, on)}
              hint={c.sourceObjectIds.length ? `원본 객체 ${c.sourceObjectIds.length}개` : "원본 객체 없음"}
            />
          ))
        ) : (
          <p class="meta">플러그인이 보낸 개념 증거가 없습니다.</p>
        )}
      </fieldset>
      <ul class="plain-list receive-counts" aria-label="요소 수">
        {evidence.counts.map((c) => (
          <li key={c.collection}>
            {COLLECTION_LABELS[c.collection]} {c.count}개
          </li>
        ))}
      </ul>
      {evidence.truncated ? <p class="meta receive-truncated">일부만 표시됨</p> : null}
    </section>
  );
}

export function ReceiveDialog({ onClose }: { onClose: () => void }) {
  startReceiveEvents();
  const platform = useSignal("");
  const clientId = useSignal("");
  const projectId = useSignal("");
  const modelId = useSignal(NEW_MODEL);
  const title = useSignal("");
  const kept = useSignal<Set<number>>(new Set());

  const r = receive.value;
  const reviewing = r?.status === "review" || r?.status === "publishing";

  // The projects and the chosen one's models, once there is something to
  // publish: the cache's readings, fresh whatever another screen changed.
  const projects = useCoreQuery({ ...projectsQuery, select: readProjects, enabled: reviewing });
  const list = projects.data ?? null;
  // The user's choice while it is listed, else the first project.
  const project = list?.find((p) => p.id === projectId.value)?.id ?? list?.[0]?.id ?? "";
  const graph = useCoreQuery({ ...graphQuery(project), select: modelsOf, enabled: reviewing && project !== "" });
  const models = graph.data ?? [];
  const model = models.some((m) => m.id === modelId.value) ? modelId.value : NEW_MODEL;

  const cad = useCadStatus();
  const all = cad.status;
  const connected = PLATFORMS.filter(([k]) => all[k]?.connected);
  const chosen = connected.some(([k]) => k === platform.value) ? platform.value : (connected[0]?.[0] ?? "");
  const connections = (all[chosen]?.connections ?? []).filter((c) => c.clientId);
  const connection = connections.find((c) => c.clientId === clientId.value) ?? connections[0];
  const busy = r?.status === "exporting" || r?.status === "publishing";

  const exportSelection = () => {
    if (!chosen) return;
    void prepareSelection(chosen, connections.length > 1 ? connection?.clientId : undefined);
  };
  const cancel = () => {
    void discardReceive();
    onClose();
  };
  const finish = () => {
    closeReceive();
    onClose();
  };
  const publish = () => {
    if (!r?.preparation || !project) return;
    void publishPreparation({
      projectId: project,
      modelId: model,
      title: title.value,
      semanticObjects: composeSemanticObjects(r.preparation.evidence, kept.value),
    });
  };

  let body;
  if (!r || (r.status === "failed" && !r.preparation)) {
    body = !cad.loaded ? (
      <StatusLine text="CAD 연결 상태를 읽는 중…" />
    ) : !connected.length ? (
      <>
        <ErrorLine text={cad.error || null} />
        <p class="meta">연결된 CAD 프로그램이 없습니다. CAD 프로그램에서 플러그인을 연결한 뒤 다시 시도해 주세요.</p>
      </>
    ) : (
      <>
        <p class="meta">CAD에서 선택한 객체를 메시 번들과 네이티브 파일로 내보내 검토한 뒤 워크쉐어 프로젝트에 버전으로 게시합니다.</p>
        <SelectField
          label="CAD 프로그램"
          value={chosen}
          onValue={(v) => {
            platform.value = v;
            clientId.value = "";
          }}
          options={connected.map(([value, label]) => ({ value, label }))}
        />
        {connections.length > 1 ? (
          <SelectField
            label="연결"
            value={connection?.clientId ?? ""}
            onValue={(v) => (clientId.value = v)}
            options={connections.map((c) => ({ value: c.clientId, label: connectionLabel(c) }))}
          />
        ) : null}
        {r?.status === "failed" ? <ErrorLine failure={refusalOf(r)} /> : null}
      </>
    );
  } else if (r.status === "exporting") {
    body = <ProgressBar label={PHASE_LABELS[r.phase] ?? r.phase} percent={r.percent} />;
  } else if (r.status === "done") {
    body = (
      <div class="stack">
        <ProgressBar label={PHASE_LABELS.complete} percent={100} />
        <StatusLine text="워크쉐어에 새 버전으로 게시했습니다." />
      </div>
    );
  } else if (r.preparation) {
    const publishing = r.status === "publishing";
    body = (
      <div class="receive-review">
        <EvidencePane
          evidence={r.preparation.evidence}
          kept={kept.value}
          disabled={publishing}
          onKept={(i, on) => {
            const next = new Set(kept.value);
            if (on) next.add(i);
            else next.delete(i);
            kept.value = next;
          }}
        />
        <section class="stack receive-publish" aria-label="게시">
          {list?.length ? (
            <>
              <SelectField
                label="프로젝트"
                value={project}
                disabled={publishing}
                onValue={(v) => {
                  projectId.value = v;
                  modelId.value = NEW_MODEL;
                }}
                options={list.map((p) => ({ value: p.id, label: p.name }))}
              />
              <SelectField
                label="모델"
                value={model}
                disabled={publishing}
                onValue={(v) => (modelId.value = v)}
                options={[{ value: NEW_MODEL, label: "새 모델" }, ...models.map((m) => ({ value: m.id, label: m.name }))]}
              />
              <ErrorLine failure={graph} />
            </>
          ) : list ? (
            <ErrorLine text="게시할 워크쉐어 프로젝트가 없습니다." />
          ) : projects.isFetching ? (
            <StatusLine text="프로젝트 목록을 읽는 중…" />
          ) : null}
          <ErrorLine failure={projects} />
          <TextField
            label="제목"
            value={title.value}
            maxLength={120}
            disabled={publishing}
            onValue={(v) => (title.value = v)}
            hint={`비우면 "${r.platform} 내보내기"`}
          />
          {publishing ? <ProgressBar label={PHASE_LABELS[r.phase] ?? r.phase} percent={r.percent} /> : null}
          <ErrorLine failure={refusalOf(r)} />
        </section>
      </div>
    );
  }

  const actions =
    r?.status === "done" ? (
      <Button onClick={finish}>닫기</Button>
    ) : r && r.status !== "failed" ? (
      <>
        <Button variant="secondary" disabled={busy} onClick={cancel}>
          취소
        </Button>
        <Button busy={r.status === "publishing"} disabled={r.status !== "review" || !project} onClick={publish}>
          게시
        </Button>
      </>
    ) : (
      <>
        <Button variant="secondary" onClick={cancel}>
          취소
        </Button>
        <Button disabled={!chosen} onClick={exportSelection}>
          선택 내보내기
        </Button>
      </>
    );

  return (
    <Dialog
      title="워크쉐어로 보내기"
      onClose={r?.status === "done" ? finish : cancel}
      actions={actions}
      wide={reviewing}
      keepOpen={r?.status === "publishing"}
    >
      <div class="stack receive-dialog">{body}</div>
    </Dialog>
  );
}
