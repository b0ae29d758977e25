// The CAD programs installed on this machine: start one, and see per version
// whether the studio's plug-in is installed or needs an update. The scan is
// a reading, taken again whenever the screen is shown (a program installed
// meanwhile shows up); an install reads it again when it ends.
import { useSignal } from "@preact/signals";
import { Button, EMPTY_REFUSAL, ErrorLine, Image, SelectField, StatusLine, Table, TextField, type Column } from "../../components";
import { invalidate, readCommand, useChange, useCoreQuery } from "../../ipc/query";
import { PLATFORM_ICONS, platformLabel } from "../../state/cad";
import { navigate, useShownAgain } from "../../state/nav";
import { SkillsPart, skillKeys } from "./Skills";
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

const SCAN = ["plugins", "scan"] as const;
const LAUNCH = ["plugins", "launch"] as const;
const installKey = (platform: string) => ["plugins", "install", platform] as const;

/** Installs or updates one platform's plug-in and shows what came of it. */
function InstallCell({ entry }: { entry: PluginScanEntry }) {
  const key = installKey(entry.platform);
  // One install of a platform's plug-in at a time; its package comes with the account's sign-in.
  const install = useChange({
    item: key,
    run: (_: void, core) => core.invoke<PluginInstallResult>("plugin_install", { platform: entry.platform }),
    // Installed or not, what is on the machine is scanned again, after the change.
    invalidates: () => [SCAN],
    refusalInvalidates: () => [SCAN],
  });
  const action = installAction(entry);
  const result = install.isSuccess ? install.data : undefined;
  const error = install.error ?? "";
  const run = () => install.mutate();
  return (
    <div class="plugin-install">
      {action ? (
        <Button
          small
          variant={action === "업데이트" ? "primary" : "secondary"}
          aria-label={`${platformLabel(entry.platform)} 플러그인 ${action}`}
          busy={install.isPending}
          onClick={run}
        >
          {action}
        </Button>
      ) : null}
      {install.isPending ? <StatusLine text="설치 중…" /> : null}
      {result ? (
        <>
          {result.installedTargets.length ? <StatusLine text={`설치됨: ${result.installedTargets.join(", ")}`} /> : null}
          {result.errors.map((e, i) => (
            <ErrorLine key={i} text={e || EMPTY_REFUSAL} />
          ))}
        </>
      ) : null}
      <ErrorLine failure={install} />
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
  const scan = useCoreQuery({ queryKey: SCAN, queryFn: readCommand<PluginScanEntry[]>("plugin_scan") });
  // One program started at a time.
  const launch = useChange({
    item: LAUNCH,
    machine: true,
    run: (args: { platform: string; version?: string }, core) => core.invoke<CadLaunchResult>("cad_open_platform", args),
  });
  const download = useChange({
    item: ["plugins", "download-page"],
    machine: true,
    run: (_: void, core) => core.invoke<null>("tools_download_open", { path: PLUGIN_DOWNLOAD_PATH }),
  });

  // Scanned again each time the screen is shown, with the skills, so a
  // program installed meanwhile shows up.
  useShownAgain(SCREEN_ID, () => void invalidate(SCAN, skillKeys.shown));

  const start = (p: string, v: string) => launch.mutate(v ? { platform: p, version: v } : { platform: p });
  const onLaunch = (e: Event) => {
    e.preventDefault();
    start(platform.value, version.value.trim());
  };
  const asked = launch.variables;
  const launching = asked ? (asked.version ? `${platformLabel(asked.platform)} ${asked.version}` : platformLabel(asked.platform)) : "";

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
                    disabled={launch.isPending}
                    onClick={() => start(e.platform, v)}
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
      cell: (e) => (e.cadVersions.length ? <InstallCell entry={e} /> : null),
    },
  ];

  const report = scan.data;
  return (
    <div class="stack">
      <section class="card stack" aria-labelledby="plugins-launch-title">
        <h2 id="plugins-launch-title">CAD 실행</h2>
        <form class="row" onSubmit={onLaunch} noValidate>
          <SelectField label="CAD 프로그램" value={platform.value} options={OPTIONS} onValue={(v) => (platform.value = v)} />
          <TextField label="버전" placeholder="비우면 최신 버전" maxLength={64} value={version.value} onValue={(v) => (version.value = v)} />
          <Button type="submit" busy={launch.isPending}>
            실행
          </Button>
        </form>
        {launch.isPending ? <StatusLine text={`${launching} 실행을 요청하는 중…`} /> : null}
        {launch.isSuccess && launch.data ? <StatusLine text={launchedText(launch.data)} /> : null}
        <ErrorLine failure={launch} />
      </section>
      <section class="stack" aria-labelledby="plugins-scan-title">
        <div class="toolbar plugin-scan-head">
          <h2 id="plugins-scan-title" class="grow">
            플러그인 상태
          </h2>
          <Button variant="secondary" busy={scan.isFetching} onClick={() => void invalidate(SCAN)}>
            다시 검사
          </Button>
        </div>
        {scan.isFetching ? <StatusLine text="설치된 CAD와 플러그인을 검사하는 중…" /> : null}
        <ErrorLine failure={scan} />
        {report ? (
          <Table rows={report} columns={columns} keyOf={(e) => e.platform} empty="검사 결과가 없습니다." />
        ) : null}
        <div class="row wrap">
          <Button variant="secondary" small busy={download.isPending} onClick={() => download.mutate()}>
            설치 파일 내려받기
          </Button>
          <span class="meta">자동 설치가 되지 않으면 브라우저에서 설치 파일을 내려받아 직접 설치할 수 있습니다.</span>
        </div>
        {download.isSuccess ? <StatusLine text="브라우저에서 내려받기 페이지를 열었습니다." /> : null}
        <ErrorLine failure={download} />
      </section>
      <SkillsPart />
    </div>
  );
}
