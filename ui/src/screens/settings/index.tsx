// The studio's own settings: start at login, what outside AI clients may do
// through MCP and their registration, and developer mode.
import type { QueryKey } from "@tanstack/preact-query";
import { Button, CheckboxField, EmptyState, ErrorLine, RefusalLine, StatusLine, Table, type Column } from "../../components";
import { invalidate, readCommand, useChange, useCoreQuery, useRefusals, type Core } from "../../ipc/query";
import { PLATFORMS } from "../../state/cad";
import { devMode, devModeForced, setDevMode } from "../../state/devmode";
import { useShownAgain } from "../../state/nav";
import {
  clientLabel,
  liveList,
  registrationText,
  whenMs,
  type LiveClients,
  type McpClientStatus,
  type McpClientsReport,
  type ScriptGate,
} from "./mcp";
import "./settings.css";

const SCREEN_ID = "settings";

// What the screen reads; only it shows them.
const settingsKeys = {
  all: ["settings"] as const,
  autostart: ["settings", "autostart"] as const,
  scripts: ["settings", "mcp", "scripts"] as const,
  clients: ["settings", "mcp", "clients"] as const,
  live: ["settings", "mcp", "live"] as const,
};

/**
 * A change's answer is the state it left: it takes the place of the reading,
 * and of one still on its way, which may tell the state from before.
 */
const answered = <T,>(core: Core, key: QueryKey, state: T) => core.put<T>(key, () => state, { whole: true });

// The screen's changes, each of this machine's settings.
const changeKeys = {
  autostart: ["settings", "change", "autostart"] as const,
  scripts: ["settings", "change", "scripts"] as const,
  register: ["settings", "change", "register"] as const,
};

const onOff = (v: boolean) => (v ? "켜져" : "꺼져");

function AutostartPart() {
  const read = useCoreQuery({ queryKey: settingsKeys.autostart, queryFn: readCommand<boolean>("autostart_enabled") });
  const set = useChange({
    item: changeKeys.autostart,
    machine: true,
    run: (enabled: boolean, core) => core.invoke<boolean>("autostart_set", { enabled }),
    onSuccess: (on, _v, _c, core) => answered(core, settingsKeys.autostart, on),
  });
  const on = read.data;
  // The box shows the value asked for while the change is on its way.
  const shown = set.isPending ? set.variables : on === true;
  const differs = set.isSuccess && on !== undefined && set.data !== set.variables;
  return (
    <section class="card stack" aria-labelledby="settings-start">
      <h2 id="settings-start">시작</h2>
      <CheckboxField
        label="로그인하면 VELQOR Studio 시작"
        checked={shown ?? false}
        disabled={on === undefined || set.isPending}
        onChecked={(v) => set.mutate(v)}
        hint="컴퓨터에 로그인할 때 스튜디오가 함께 시작되어 CAD 플러그인이 바로 연결됩니다."
      />
      {differs ? <StatusLine text={`요청한 대로 바뀌지 않았습니다. 지금은 ${onOff(on === true)} 있습니다.`} /> : null}
      <ErrorLine failure={read} />
      <ErrorLine failure={set} />
    </section>
  );
}

/** One program's switch, an item of its own: its answer, the whole gate, tells its program's place in it. */
function ScriptBox({ id, label, gate }: { id: string; label: string; gate: ScriptGate | undefined }) {
  const set = useChange({
    item: [...changeKeys.scripts, id],
    machine: true,
    run: (enabled: boolean, core) => core.invoke<ScriptGate>("mcp_scripts_set", { platform: id, enabled }),
    // Another program's switch may be answered after it: only its own place is put, and the gate read again.
    onSuccess: (g, _v, _c, core) => core.put<ScriptGate>(settingsKeys.scripts, (now) => ({ ...(now ?? g), [id]: g[id] })),
    // A failed save still changed the running gate: what it holds now is read.
    refusalInvalidates: () => [settingsKeys.scripts],
  });
  return (
    <CheckboxField
      label={label}
      checked={set.isPending ? (set.variables ?? false) : gate?.[id] === true}
      disabled={!gate || set.isPending}
      onChecked={(v) => set.mutate(v)}
    />
  );
}

function ScriptsPart() {
  const read = useCoreQuery({ queryKey: settingsKeys.scripts, queryFn: readCommand<ScriptGate>("mcp_scripts_enabled") });
  // Each program's refused switch, with the program, until closed or switched again.
  const refused = useRefusals(changeKeys.scripts);
  const program = (key: readonly unknown[]) => PLATFORMS.find(([id]) => id === key[changeKeys.scripts.length])?.[1];
  return (
    <section class="stack" aria-labelledby="settings-scripts">
      <h3 id="settings-scripts">스크립트 실행 허용</h3>
      <p class="meta">
        켜 둔 CAD 프로그램에서는 외부 AI 클라이언트가 스크립트를 포함한 모든 도구를 실행할 수 있습니다. 꺼 두면 확인된
        도구만 실행합니다.
      </p>
      <div class="settings-checks" role="group" aria-label="스크립트 실행 허용">
        {PLATFORMS.map(([id, label]) => (
          <ScriptBox key={id} id={id} label={label} gate={read.data} />
        ))}
      </div>
      {refused.map((r) => (
        <RefusalLine key={r.id} refusal={r} item={program(r.key)} />
      ))}
      <ErrorLine failure={read} />
    </section>
  );
}

function RegistrationPart() {
  const status = useCoreQuery({ queryKey: settingsKeys.clients, queryFn: readCommand<McpClientsReport>("mcp_clients_status") });
  const live = useCoreQuery({ queryKey: settingsKeys.live, queryFn: readCommand<LiveClients>("mcp_live_clients") });
  // One registration at a time: each rewrites the clients' settings files.
  const register = useChange({
    item: changeKeys.register,
    machine: true,
    run: (client: string, core) => core.invoke<McpClientsReport>("mcp_client_register", { client }),
    onSuccess: (report, _v, _c, core) => answered(core, settingsKeys.clients, report),
  });
  const busyFor = register.isPending ? (register.variables ?? "") : "";
  const run = (client: string) => register.mutate(client);
  const refresh = () => void invalidate(settingsKeys.clients, settingsKeys.live);

  const r = status.data;
  const columns: Column<McpClientStatus>[] = [
    { label: "클라이언트", cell: (s) => <strong>{clientLabel(s.client)}</strong> },
    { label: "설치", cell: (s) => (s.installed ? "설치됨" : "찾지 못함") },
    {
      label: "등록",
      cell: (s) => <span class={s.registered ? "badge badge-on" : s.legacyRegistration ? "badge badge-warn" : "badge"}>{registrationText(s)}</span>,
    },
    { label: "마지막 연결", cell: (s) => (s.lastSeenMs === null ? <span class="meta">없음</span> : whenMs(s.lastSeenMs)) },
    { label: "설정 파일", cell: (s) => <span class="settings-path">{s.configPath}</span> },
    {
      label: "",
      cell: (s) => (
        <Button
          small
          variant="secondary"
          aria-label={`${clientLabel(s.client)} 등록`}
          busy={busyFor === s.client}
          disabled={register.isPending && busyFor !== s.client}
          onClick={() => run(s.client)}
        >
          {s.registered ? "다시 등록" : "등록"}
        </Button>
      ),
    },
  ];
  const seen = liveList(live.data ?? {});
  return (
    <>
      <section class="stack" aria-labelledby="settings-clients">
        <div class="toolbar">
          <h3 id="settings-clients" class="grow">
            Claude Code와 Codex 등록
          </h3>
          <Button variant="secondary" busy={status.isFetching} onClick={refresh}>
            새로 고침
          </Button>
          <Button busy={busyFor === "all"} disabled={register.isPending && busyFor !== "all"} onClick={() => run("all")}>
            설치된 클라이언트 모두 등록
          </Button>
        </div>
        <p class="meta">
          등록하면 각 클라이언트의 설정 파일에 "velqor-cad" MCP 서버가 추가되어, 클라이언트가 이 스튜디오를 거쳐 CAD를 다룰 수
          있습니다.
        </p>
        {r ? (
          <>
            <Table rows={[r.claudeCode, r.codex]} columns={columns} keyOf={(s) => s.client} empty="" />
            <p class="meta settings-path">실행 파일: {r.launcherPath}</p>
          </>
        ) : status.isFetching ? (
          <StatusLine text="등록 상태를 확인하는 중…" />
        ) : null}
        <ErrorLine failure={status} />
        <ErrorLine failure={register} />
      </section>
      <section class="stack" aria-labelledby="settings-live">
        <h3 id="settings-live">최근 연결한 외부 클라이언트</h3>
        {seen.length ? (
          <ul class="list" aria-label="최근 연결한 외부 클라이언트">
            {seen.map((c) => (
              <li key={c.name} class="settings-live">
                <strong>{clientLabel(c.name)}</strong>
                <span class="meta">{whenMs(c.at)}</span>
              </li>
            ))}
          </ul>
        ) : (
          <EmptyState text="이번 실행에서 스튜디오에 연결한 외부 클라이언트가 아직 없습니다." />
        )}
        <ErrorLine failure={live} />
      </section>
    </>
  );
}

export default function SettingsScreen() {
  // Read when the screen first mounts and again each time it is opened.
  useShownAgain(SCREEN_ID, () => void invalidate(settingsKeys.all));
  return (
    <div class="stack settings">
      <AutostartPart />
      <section class="card stack" aria-labelledby="settings-mcp">
        <h2 id="settings-mcp">외부 AI 클라이언트 (MCP)</h2>
        <RegistrationPart />
        <ScriptsPart />
      </section>
      <section class="card stack" aria-labelledby="settings-dev">
        <h2 id="settings-dev">개발자 모드</h2>
        <CheckboxField
          label="개발자 모드 켜기"
          checked={devMode.value}
          disabled={devModeForced.value}
          onChecked={setDevMode}
          hint={
            devModeForced.value
              ? "VELQOR_DEVTOOLS=1로 실행되어 켜져 있습니다."
              : "개발자 콘솔을 메뉴에 보여 줍니다. 콘솔은 확인 절차 없이 모든 명령을 실행하므로 필요할 때만 켜세요."
          }
        />
      </section>
    </div>
  );
}
