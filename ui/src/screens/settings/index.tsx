// The studio's own settings: start at login, what outside AI clients may do
// through MCP and their registration, and developer mode.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, CheckboxField, EmptyState, ErrorLine, StatusLine, Table, type Column } from "../../components";
import { errorText, invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { PLATFORMS } from "../../state/cad";
import { devMode, devModeForced, setDevMode } from "../../state/devmode";
import { currentScreen } from "../../state/nav";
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

const onOff = (v: boolean) => (v ? "켜져" : "꺼져");

function AutostartPart({ opened }: { opened: number }) {
  const on = useSignal<boolean | undefined>(undefined);
  // The value asked for while the change is on its way; the box shows it meanwhile.
  const asked = useSignal<boolean | null>(null);
  const differs = useSignal(false);
  const read = useCommand(() => invoke<boolean>("autostart_enabled"));
  const set = useCommand((enabled: boolean) => invoke<boolean>("autostart_set", { enabled }));
  useEffect(() => {
    void read.run().then((v) => {
      if (v !== undefined) on.value = v;
    });
  }, [opened]);
  const change = async (want: boolean) => {
    // A read still on its way tells the state from before this change.
    read.reset();
    asked.value = want;
    differs.value = false;
    const v = await set.run(want);
    asked.value = null;
    if (v === undefined) return;
    on.value = v;
    differs.value = v !== want;
  };
  return (
    <section class="card stack" aria-labelledby="settings-start">
      <h2 id="settings-start">시작</h2>
      <CheckboxField
        label="로그인하면 VELQOR Studio 시작"
        checked={asked.value ?? on.value === true}
        disabled={on.value === undefined || set.running.value}
        onChecked={(v) => void change(v)}
        hint="컴퓨터에 로그인할 때 스튜디오가 함께 시작되어 CAD 플러그인이 바로 연결됩니다."
      />
      {differs.value && on.value !== undefined ? (
        <StatusLine text={`요청한 대로 바뀌지 않았습니다. 지금은 ${onOff(on.value)} 있습니다.`} />
      ) : null}
      <ErrorLine of={read} />
      <ErrorLine of={set} />
    </section>
  );
}

function ScriptsPart({ opened }: { opened: number }) {
  const gate = useSignal<ScriptGate | null>(null);
  const asked = useSignal<Record<string, boolean>>({});
  const error = useSignal("");
  // Counts the changes: a read asked for before one tells the gate from before it.
  const changes = useRef(0);
  useEffect(() => {
    const at = changes.current;
    void invoke<ScriptGate>("mcp_scripts_enabled").then(
      (g) => void (changes.current === at && (gate.value = g)),
      (e) => void (changes.current === at && (error.value = errorText(e))),
    );
  }, [opened]);
  const change = async (platform: string, enabled: boolean) => {
    changes.current++;
    asked.value = { ...asked.value, [platform]: enabled };
    error.value = "";
    try {
      gate.value = await invoke<ScriptGate>("mcp_scripts_set", { platform, enabled });
    } catch (e) {
      error.value = errorText(e);
      // A failed save still changed the running gate; show what it holds now.
      try {
        gate.value = await invoke<ScriptGate>("mcp_scripts_enabled");
      } catch {
        // The save's own text is already shown.
      }
    } finally {
      const rest = { ...asked.value };
      delete rest[platform];
      asked.value = rest;
    }
  };
  const g = gate.value;
  return (
    <section class="stack" aria-labelledby="settings-scripts">
      <h3 id="settings-scripts">스크립트 실행 허용</h3>
      <p class="meta">
        켜 둔 CAD 프로그램에서는 외부 AI 클라이언트가 스크립트를 포함한 모든 도구를 실행할 수 있습니다. 꺼 두면 확인된
        도구만 실행합니다.
      </p>
      <div class="settings-checks" role="group" aria-label="스크립트 실행 허용">
        {PLATFORMS.map(([id, label]) => (
          <CheckboxField
            key={id}
            label={label}
            checked={asked.value[id] ?? g?.[id] === true}
            disabled={!g || id in asked.value}
            onChecked={(v) => void change(id, v)}
          />
        ))}
      </div>
      <ErrorLine text={error.value} />
    </section>
  );
}

function RegistrationPart({ opened }: { opened: number }) {
  const report = useSignal<McpClientsReport | null>(null);
  const live = useSignal<LiveClients>({});
  const liveError = useSignal("");
  const busyFor = useSignal("");
  const status = useCommand(() => invoke<McpClientsReport>("mcp_clients_status"));
  const register = useCommand((client: string) => invoke<McpClientsReport>("mcp_client_register", { client }));
  const refresh = async () => {
    invoke<LiveClients>("mcp_live_clients").then(
      (l) => {
        live.value = l;
        liveError.value = "";
      },
      (e) => (liveError.value = errorText(e)),
    );
    const r = await status.run();
    if (r) report.value = r;
  };
  useEffect(() => void refresh(), [opened]);
  const run = async (client: string) => {
    if (register.running.value) return;
    // A status read still on its way tells the registration from before.
    status.reset();
    busyFor.value = client;
    const r = await register.run(client);
    busyFor.value = "";
    if (r) report.value = r;
  };

  const r = report.value;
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
          busy={busyFor.value === s.client}
          disabled={register.running.value && busyFor.value !== s.client}
          onClick={() => void run(s.client)}
        >
          {s.registered ? "다시 등록" : "등록"}
        </Button>
      ),
    },
  ];
  const seen = liveList(live.value);
  return (
    <>
      <section class="stack" aria-labelledby="settings-clients">
        <div class="toolbar">
          <h3 id="settings-clients" class="grow">
            Claude Code와 Codex 등록
          </h3>
          <Button variant="secondary" busy={status.running.value} onClick={() => void refresh()}>
            새로 고침
          </Button>
          <Button busy={busyFor.value === "all"} disabled={register.running.value && busyFor.value !== "all"} onClick={() => void run("all")}>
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
        ) : status.running.value ? (
          <StatusLine text="등록 상태를 확인하는 중…" />
        ) : null}
        <ErrorLine of={status} />
        <ErrorLine of={register} />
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
        <ErrorLine text={liveError.value} />
      </section>
    </>
  );
}

export default function SettingsScreen() {
  // Read when the screen first mounts and again each time it is opened.
  const shown = currentScreen.value === SCREEN_ID;
  const first = useRef(true);
  const opened = useSignal(0);
  useEffect(() => {
    if (!first.current && shown) opened.value++;
    first.current = false;
  }, [shown]);
  return (
    <div class="stack settings">
      <AutostartPart opened={opened.value} />
      <section class="card stack" aria-labelledby="settings-mcp">
        <h2 id="settings-mcp">외부 AI 클라이언트 (MCP)</h2>
        <RegistrationPart opened={opened.value} />
        <ScriptsPart opened={opened.value} />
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
