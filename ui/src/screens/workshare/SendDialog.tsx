// "CAD로 보내기": one version into a connected CAD program and one of its open
// documents, as a copy or replacing what the previous transfer of the version
// left there, with the transfer's progress. The transfer goes on when the
// dialog is closed; opening it again shows where it is.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, Dialog, ErrorLine, ProgressBar, SelectField, StatusLine, TextField } from "../../components";
import { PLATFORMS, connectionLabel, useCadStatus } from "../../state/cad";
import {
  PHASE_LABELS,
  STRATEGIES,
  documentChoices,
  replaceOffered,
  sendVersion,
  startSendEvents,
  transferKey,
  useTransfer,
  watchTransfer,
  type SendSource,
} from "./send";
import { useWorkshareStore } from "./store";

type Props = {
  projectId: string;
  versionId: string;
  title: string;
  source: SendSource;
  onClose: () => void;
  /** The dialog's title: how the user asked for the transfer. */
  heading?: string;
};

export function SendDialog({ projectId, versionId, title, source, onClose, heading = "CAD로 보내기" }: Props) {
  startSendEvents();
  const key = transferKey(projectId, versionId);
  useEffect(() => watchTransfer(key), [key]);
  // The form goes with the screen's store (a sign-out drops it), not with the studio.
  const forms = useWorkshareStore().sendForms.of(projectId);
  const saved = forms.get(versionId);
  const platform = useSignal(saved?.platform ?? "");
  const clientId = useSignal(saved?.clientId ?? "");
  const documentKey = useSignal(saved?.document ?? "");
  const layer = useSignal(saved?.layer ?? "");
  const tag = useSignal(saved?.tag ?? "");
  const strategy = useSignal(saved?.strategy ?? "add-copy");

  const cad = useCadStatus();
  const all = cad.status;
  const connected = PLATFORMS.filter(([k]) => all[k]?.connected && (all[k]?.connections ?? []).some((c) => c.clientId));
  const chosenPlatform = connected.some(([k]) => k === platform.value) ? platform.value : (connected[0]?.[0] ?? "");
  const connections = (all[chosenPlatform]?.connections ?? []).filter((c) => c.clientId);
  // The newest connection unless the user picked another.
  const wanted = clientId.value || all[chosenPlatform]?.connection?.clientId;
  const connection = connections.find((c) => c.clientId === wanted) ?? connections[0];
  const documents = documentChoices(connection ?? undefined);
  const document = documents.find((d) => d.key === documentKey.value) ?? documents[0];
  const canReplace = replaceOffered(chosenPlatform, document);
  const chosenStrategy = canReplace ? strategy.value : "add-copy";

  useEffect(() => {
    forms.set(versionId, {
      platform: chosenPlatform,
      clientId: connection?.clientId ?? "",
      document: document?.key ?? "",
      layer: layer.value,
      tag: tag.value,
      strategy: strategy.value,
    });
  });

  const transfer = useTransfer(key);
  const sending = transfer?.status === "running";
  const ready = !!chosenPlatform && !!connection;

  const send = (e?: Event) => {
    e?.preventDefault();
    if (!ready || sending) return;
    void sendVersion(key, title, {
      platform: chosenPlatform,
      clientId: connection?.clientId,
      targetLayer: layer.value,
      targetTag: tag.value,
      document,
      strategy: chosenStrategy,
      source,
    });
  };

  let status = null;
  if (transfer?.status === "running")
    status = <ProgressBar label={PHASE_LABELS[transfer.phase] ?? transfer.phase} percent={transfer.percent ?? null} />;
  else if (transfer?.status === "done")
    status = (
      <div class="stack">
        <ProgressBar label={PHASE_LABELS.complete} percent={100} />
        <StatusLine
          text={transfer.imported !== null ? `CAD로 보냈습니다. 객체 ${transfer.imported}개를 가져왔습니다.` : "CAD로 보냈습니다."}
        />
      </div>
    );
  else if (transfer?.status === "failed") status = <ErrorLine text={transfer.error} />;

  return (
    <Dialog
      title={heading}
      onClose={onClose}
      actions={
        <>
          <Button variant="secondary" onClick={onClose}>
            닫기
          </Button>
          <Button busy={sending} disabled={!ready} onClick={() => send()}>
            보내기
          </Button>
        </>
      }
    >
      <form class="stack send-dialog" onSubmit={send} noValidate>
        <p class="meta">
          버전: <strong>{title}</strong>
        </p>
        {!cad.loaded ? (
          <StatusLine text="CAD 연결 상태를 읽는 중…" />
        ) : !connected.length ? (
          <>
            <ErrorLine text={cad.error || null} />
            <p class="meta">연결된 CAD 프로그램이 없습니다. CAD 프로그램에서 플러그인을 연결한 뒤 다시 시도해 주세요.</p>
          </>
        ) : (
          <>
            <SelectField
              label="CAD 프로그램"
              value={chosenPlatform}
              disabled={sending}
              onValue={(v) => {
                platform.value = v;
                clientId.value = "";
                documentKey.value = "";
              }}
              options={connected.map(([value, label]) => ({ value, label }))}
            />
            {connections.length > 1 ? (
              <SelectField
                label="연결"
                value={connection?.clientId ?? ""}
                disabled={sending}
                onValue={(v) => {
                  clientId.value = v;
                  documentKey.value = "";
                }}
                options={connections.map((c) => ({ value: c.clientId, label: connectionLabel(c) }))}
              />
            ) : null}
            <SelectField
              label="문서"
              value={document?.key ?? ""}
              disabled={sending}
              onValue={(v) => (documentKey.value = v)}
              options={documents.map((d) => ({ value: d.key, label: d.label }))}
            />
            <div class="send-dialog-pair">
              <TextField label="레이어" value={layer.value} maxLength={256} disabled={sending} onValue={(v) => (layer.value = v)} hint="선택 사항" />
              <TextField label="태그" value={tag.value} maxLength={256} disabled={sending} onValue={(v) => (tag.value = v)} hint="선택 사항" />
            </div>
            <SelectField
              label="방식"
              value={chosenStrategy}
              disabled={sending}
              onValue={(v) => (strategy.value = v)}
              options={STRATEGIES.filter((s) => canReplace || s.value === "add-copy")}
              hint={
                canReplace
                  ? "이전 전송 교체: 이 버전을 전에 이 문서로 보냈을 때 만든 객체를 지우고 새로 가져옵니다."
                  : "이전 전송 교체는 경로가 있는 AutoCAD 계열 문서에서만 쓸 수 있습니다."
              }
            />
          </>
        )}
        {status}
      </form>
    </Dialog>
  );
}

/** The card's note of a transfer under way: its phase and percent. */
export function SendBadge({ projectId, versionId }: { projectId: string; versionId: string }) {
  const t = useTransfer(transferKey(projectId, versionId));
  if (t?.status !== "running") return null;
  const label = PHASE_LABELS[t.phase] ?? t.phase;
  return <span class="badge send-badge">{t.percent === null ? label : `${label} ${t.percent}%`}</span>;
}
