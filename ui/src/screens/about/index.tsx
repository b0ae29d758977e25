// Version and updates.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, StatusLine } from "../../components";
import { errorText, invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";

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
    </div>
  );
}
