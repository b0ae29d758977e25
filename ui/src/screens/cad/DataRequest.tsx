// Asks a connected program for its data (the current view, the selection or
// the whole drawing) and shows the answer as it came. Each ask is a reading
// keyed by what was asked; the panel shows the one asked last.
import { useSignal } from "@preact/signals";
import { Button, ConnectionSelect, ErrorLine, JsonView, Segmented, SelectField, StatusLine, useCadChoice } from "../../components";
import { invalidate, queryClient, readCommand, useCoreQuery } from "../../ipc/query";
import { PLATFORMS, platformLabel, useCadStatus } from "../../state/cad";

export const SCOPES = [
  ["currentView", "현재 뷰"],
  ["selection", "선택한 객체"],
  ["all", "도면 전체"],
] as const;

type Scope = (typeof SCOPES)[number][0];

interface Asked {
  platform: string;
  scope: Scope;
  clientId?: string;
}

const dataKey = (a: Asked | null) => ["cad", "data", a?.platform ?? "", a?.scope ?? "", a?.clientId ?? ""] as const;

export function DataRequestPanel() {
  const all = useCadStatus().status;
  const connected = PLATFORMS.filter(([id]) => all[id]?.connected);
  const choice = useCadChoice();
  const { platform, client, connections } = choice;
  const scope = useSignal<Scope>("currentView");
  const asked = useSignal<Asked | null>(null);
  const a = asked.value;
  const request = useCoreQuery({
    queryKey: dataKey(a),
    queryFn: readCommand<unknown>("cad_request_data", { ...a }),
    enabled: a !== null,
    // The drawing changes under it: asked again only when the user asks.
    staleTime: Infinity,
  });
  const running = request.isFetching;

  const onAsk = (e: Event) => {
    e.preventDefault();
    if (!all[platform.value]?.connected || running) return;
    const next: Asked = { platform: platform.value, scope: scope.value };
    // Several plug-ins of one program: the one chosen; one alone needs no id.
    if (connections.length > 1 && client.value) next.clientId = client.value;
    // Asked before: asked again, in place of the answer kept.
    if (queryClient.getQueryState(dataKey(next))) void invalidate(dataKey(next));
    asked.value = next;
  };

  const scopeLabel = (s: Scope) => SCOPES.find(([id]) => id === s)?.[1] ?? s;
  const answer = request.data;
  return (
    <section class="card stack" aria-labelledby="cad-data-title">
      <h2 id="cad-data-title">CAD 데이터 요청</h2>
      {connected.length ? (
        <form class="stack" onSubmit={onAsk} noValidate>
          <div class="row">
            <SelectField
              label="CAD 프로그램"
              value={platform.value}
              onValue={(v) => (platform.value = v)}
              options={connected.map(([value, label]) => ({ value, label }))}
            />
            <ConnectionSelect choice={choice} />
          </div>
          <div class="row wrap">
            <Segmented label="요청할 데이터" options={SCOPES} value={scope.value} onValue={(v) => (scope.value = v)} />
            <Button type="submit" busy={running}>
              데이터 요청
            </Button>
          </div>
        </form>
      ) : (
        <p class="meta">연결된 CAD 프로그램이 있으면 현재 뷰, 선택한 객체, 도면 전체의 데이터를 요청할 수 있습니다.</p>
      )}
      {running && a ? (
        <StatusLine text={`${platformLabel(a.platform)}에 ${scopeLabel(a.scope)} 데이터를 요청하는 중… 30초 안에 답이 없으면 요청이 끝납니다.`} />
      ) : null}
      {a && !running ? <ErrorLine failure={request} /> : null}
      {request.isSuccess && !running && a ? (
        <div class="stack">
          <p class="meta">{`${platformLabel(a.platform)} · ${scopeLabel(a.scope)}에서 받은 데이터`}</p>
          {answer === null || answer === undefined ? <p class="meta">플러그인이 보낸 데이터가 없습니다.</p> : <JsonView value={answer} label="받은 데이터" />}
        </div>
      ) : null}
    </section>
  );
}
