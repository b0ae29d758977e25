// The six CAD programs, their connection and open documents, data asked of
// a connected program, and the publishing of a program's selection to workshare.
import { useSignal } from "@preact/signals";
import { Button, ErrorLine, Image, List } from "../../components";
import type { PlatformStatus } from "../../ipc/types";
import { PLATFORMS, PLATFORM_ICONS, refreshCad, useCadStatus } from "../../state/cad";
import { DataRequestPanel } from "./DataRequest";
import { NativeExportPanel } from "./NativeExportPanel";
import { ReceiveDialog } from "./ReceiveDialog";
import "./cad.css";

type Info = Record<string, unknown>;

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** The names of a plug-in's open documents, the active one first. */
export function documentsOf(info: Info | null | undefined): string[] {
  if (!info) return [];
  const docs = Array.isArray(info.documents) ? (info.documents as Info[]) : [];
  const names = docs.map((d) => text(d.name) || text(d.documentName) || text(d.title) || text(d.path) || text(d.documentPath));
  const active = text(info.documentName);
  if (active && !names.includes(active)) names.unshift(active);
  return names.filter((n) => n !== "");
}

function PlatformCard({ id, label, st }: { id: string; label: string; st: PlatformStatus | undefined }) {
  const docs = documentsOf(st?.connection);
  return (
    <article class={`card cad-card${st?.connected ? " is-on" : ""}`} data-platform={id} aria-label={label}>
      <header class="cad-card-head">
        <Image src={PLATFORM_ICONS[id]} alt="" class="cad-icon" width={20} height={20} />
        <strong>{label}</strong>
        <span class={`badge${st?.connected ? " badge-on" : ""}`}>{st?.connected ? "연결됨" : "연결 안 됨"}</span>
      </header>
      <p class="meta">{st ? `포트 ${st.port} · ${st.listening ? "대기 중" : "대기 안 함"}` : "상태 없음"}</p>
      {docs.length ? (
        <List bare gap={0} class="cad-docs" label={`${label} 문서`} empty="" items={docs} keyOf={(d, i) => `${i}:${d}`} render={(d) => d} />
      ) : (
        <p class="meta">열린 문서 없음</p>
      )}
    </article>
  );
}

export default function CadScreen() {
  const publishing = useSignal(false);
  const cad = useCadStatus();
  const all = cad.status;
  const anyConnected = PLATFORMS.some(([id]) => all[id]?.connected);
  return (
    <div class="stack">
      <div class="cad-grid">
        {PLATFORMS.map(([id, label]) => (
          <PlatformCard key={id} id={id} label={label} st={all[id]} />
        ))}
      </div>
      <ErrorLine text={cad.error} />
      <div class="row">
        <Button variant="secondary" onClick={() => void refreshCad()}>
          새로 고침
        </Button>
        <Button disabled={!anyConnected} onClick={() => (publishing.value = true)}>
          워크쉐어로 보내기
        </Button>
      </div>
      {publishing.value ? <ReceiveDialog onClose={() => (publishing.value = false)} /> : null}
      <DataRequestPanel />
      <NativeExportPanel />
    </div>
  );
}
