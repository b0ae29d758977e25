// The CAD programs installed on this machine: start one, and see per version
// whether the studio's plug-in is installed or needs an update.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, ErrorLine, Image, SelectField, StatusLine, Table, TextField, type Column } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { PLATFORM_ICONS, platformLabel } from "../../state/cad";
import { currentScreen, navigate } from "../../state/nav";
import { SkillsPart } from "./Skills";
import {
  LAUNCH_PLATFORMS,
  PLUGIN_DOWNLOAD_PATH,
  STATE_TEXT,
  installAction,
  launchedText,
  pluginState,
  type CadLaunchResult,
  type PluginInstallResult,
  type PluginScanEntry,
} from "./types";
import "./plugins.css";

const SCREEN_ID = "plugins";
const OPTIONS = LAUNCH_PLATFORMS.map((p) => ({ value: p, label: platformLabel(p) }));
const BADGE: Record<string, string> = { installed: "badge badge-on", update: "badge badge-warn", missing: "badge" };

/** Installs or updates one platform's plug-in and shows what came of it. */
function InstallCell({ entry, onDone }: { entry: PluginScanEntry; onDone: () => void }) {
  const install = useCommand(() => invoke<PluginInstallResult>("plugin_install", { platform: entry.platform }));
  const action = installAction(entry);
  const result = install.value.value;
  const error = install.error.value;
  const run = async () => {
    if (install.running.value) return;
    await install.run();
    onDone();
  };
  return (
    <div class="plugin-install">
      {action ? (
        <Button
          small
          variant={action === "업데이트" ? "primary" : "secondary"}
          aria-label={`${platformLabel(entry.platform)} 플러그인 ${action}`}
          busy={install.running.value}
          onClick={() => void run()}
        >
          {action}
        </Button>
      ) : null}
      {install.running.value ? <StatusLine text="설치 중…" /> : null}
      {result && !install.running.value ? (
        <>
          {result.installedTargets.length ? <StatusLine text={`설치됨: ${result.installedTargets.join(", ")}`} /> : null}
          {result.errors.map((e) => (
            <p key={e} class="error-line" role="alert">
              {e}
            </p>
          ))}
        </>
      ) : null}
      <ErrorLine of={install} />
      {error.includes("로그인") ? (
        <Button small variant="secondary" onClick={() => navigate("account")}>
          로그인 화면으로
        </Button>
      ) : null}
    </div>
  );
}

export default function PluginsScreen() {
  const platform = useSignal<string>(LAUNCH_PLATFORMS[0]);
  const version = useSignal("");
  const launched = useSignal("");
  const launching = useSignal("");
  const scan = useCommand(() => invoke<PluginScanEntry[]>("plugin_scan"));
  const launch = useCommand((args: { platform: string; version?: string }) => invoke<CadLaunchResult>("cad_open_platform", args));
  const download = useCommand(() => invoke<null>("tools_download_open", { path: PLUGIN_DOWNLOAD_PATH }));

  // Scanned when the screen first mounts and again each time it is opened,
  // so a program installed meanwhile shows up.
  const shown = currentScreen.value === SCREEN_ID;
  const first = useRef(true);
  const opened = useSignal(0);
  useEffect(() => {
    if (first.current || shown) void scan.run();
    if (!first.current && shown) opened.value++;
    first.current = false;
  }, [shown]);

  const start = async (p: string, v: string) => {
    if (launch.running.value) return;
    launched.value = "";
    launching.value = v ? `${platformLabel(p)} ${v}` : platformLabel(p);
    const r = await launch.run(v ? { platform: p, version: v } : { platform: p });
    if (r) launched.value = launchedText(r);
  };
  const onLaunch = (e: Event) => {
    e.preventDefault();
    void start(platform.value, version.value.trim());
  };

  const columns: Column<PluginScanEntry>[] = [
    {
      label: "CAD 프로그램",
      cell: (e) => (
        <span class="plugin-name">
          {PLATFORM_ICONS[e.platform] ? (
            <Image src={PLATFORM_ICONS[e.platform]} alt="" class="cad-icon" width={20} height={20} />
          ) : (
            <span class="cad-icon" aria-hidden="true" />
          )}
          <strong>{platformLabel(e.platform)}</strong>
        </span>
      ),
    },
    {
      label: "설치된 버전",
      cell: (e) =>
        e.cadVersions.length ? (
          <ul class="plugin-versions" aria-label={`${platformLabel(e.platform)} 버전`}>
            {e.cadVersions.map((v) => {
              const state = pluginState(e, v);
              return (
                <li key={v} data-state={state}>
                  <span class="plugin-version">{v}</span>
                  <span class={BADGE[state]}>{STATE_TEXT[state]}</span>
                  <Button
                    small
                    variant="secondary"
                    aria-label={`${platformLabel(e.platform)} ${v} 실행`}
                    disabled={launch.running.value}
                    onClick={() => void start(e.platform, v)}
                  >
                    실행
                  </Button>
                </li>
              );
            })}
          </ul>
        ) : (
          <span class="meta">설치된 버전 없음</span>
        ),
    },
    {
      label: "플러그인",
      cell: (e) => (e.cadVersions.length ? <InstallCell entry={e} onDone={() => void scan.run()} /> : null),
    },
  ];

  const report = scan.value.value;
  return (
    <div class="stack">
      <section class="card stack" aria-labelledby="plugins-launch-title">
        <h2 id="plugins-launch-title">CAD 실행</h2>
        <form class="row" onSubmit={onLaunch} noValidate>
          <SelectField label="CAD 프로그램" value={platform.value} options={OPTIONS} onValue={(v) => (platform.value = v)} />
          <TextField label="버전" placeholder="비우면 최신 버전" maxLength={64} value={version.value} onValue={(v) => (version.value = v)} />
          <Button type="submit" busy={launch.running.value}>
            실행
          </Button>
        </form>
        {launch.running.value ? <StatusLine text={`${launching.value} 실행을 요청하는 중…`} /> : null}
        {launched.value && !launch.running.value ? <StatusLine text={launched.value} /> : null}
        <ErrorLine of={launch} />
      </section>
      <section class="stack" aria-labelledby="plugins-scan-title">
        <div class="toolbar plugin-scan-head">
          <h2 id="plugins-scan-title" class="grow">
            플러그인 상태
          </h2>
          <Button variant="secondary" busy={scan.running.value} onClick={() => void scan.run()}>
            다시 검사
          </Button>
        </div>
        {scan.running.value ? <StatusLine text="설치된 CAD와 플러그인을 검사하는 중…" /> : null}
        <ErrorLine of={scan} />
        {report ? (
          <Table rows={report} columns={columns} keyOf={(e) => e.platform} empty="검사 결과가 없습니다." />
        ) : null}
        <div class="row wrap">
          <Button variant="secondary" small busy={download.running.value} onClick={() => void download.run()}>
            설치 파일 내려받기
          </Button>
          <span class="meta">자동 설치가 되지 않으면 브라우저에서 설치 파일을 내려받아 직접 설치할 수 있습니다.</span>
        </div>
        {download.status.value === "done" ? <StatusLine text="브라우저에서 내려받기 페이지를 열었습니다." /> : null}
        <ErrorLine of={download} />
      </section>
      <SkillsPart opened={opened.value} />
    </div>
  );
}
