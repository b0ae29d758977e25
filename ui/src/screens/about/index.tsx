// Version, updates and developer mode.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, CheckboxField, ErrorLine, StatusLine } from "../../components";
import { errorText, invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { devMode, devModeForced, setDevMode } from "../../state/devmode";

interface Update {
  available: boolean;
  version: string;
  currentVersion: string;
  body: string | null;
}

export default function AboutScreen() {
  const version = useSignal("버전 확인 중…");
  useEffect(() => {
    invoke<string>("app_version").then(
      (v) => (version.value = `VELQOR Studio ${v}`),
      (e) => (version.value = errorText(e)),
    );
  }, []);
  const check = useCommand(() => invoke<Update | null>("plugin:updater|check"));
  const install = useCommand(async () => {
    await invoke("plugin:updater|download_and_install");
    await invoke("plugin:process|restart");
  });

  const u = check.value.value;
  let checkText = "";
  if (check.running.value) checkText = "업데이트 확인 중…";
  else if (check.status.value === "done")
    checkText = u ? `새 버전 ${u.version}이(가) 있습니다.${u.body ? ` ${u.body}` : ""}` : "최신 버전을 사용하고 있습니다.";

  return (
    <div class="stack">
      <p class="lead">{version.value}</p>
      <div class="row">
        <Button onClick={() => void check.run()} busy={check.running.value}>
          업데이트 확인
        </Button>
        {check.status.value === "done" && u ? (
          <Button onClick={() => void install.run()} busy={install.running.value}>
            다운로드 및 설치
          </Button>
        ) : null}
      </div>
      <StatusLine text={install.running.value ? "업데이트 내려받는 중…" : checkText} />
      <ErrorLine of={check} />
      <ErrorLine of={install} />
      <section class="card form" aria-labelledby="about-dev">
        <h2 id="about-dev">개발자 모드</h2>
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
