// Version and updates.
import { useSignal } from "@preact/signals";
import { Button, ErrorLine, StatusLine } from "../../components";
import { invalidate, readCommand, useChange, useCoreQuery } from "../../ipc/query";

interface Update {
  available: boolean;
  version: string;
  currentVersion: string;
  body: string | null;
}

const VERSION = ["about", "version"] as const;
const UPDATE = ["about", "update"] as const;

export default function AboutScreen() {
  const version = useCoreQuery({ queryKey: VERSION, queryFn: readCommand<string>("app_version"), staleTime: Infinity });
  // Asked only when the user asks, and again at each press.
  const asked = useSignal(false);
  const check = useCoreQuery({ queryKey: UPDATE, queryFn: readCommand<Update | null>("plugin:updater|check"), enabled: asked.value });
  const ask = () => {
    if (asked.value) void invalidate(UPDATE);
    else asked.value = true;
  };
  const install = useChange({
    item: ["about", "install"],
    machine: true,
    run: async (_: void, core) => {
      await core.invoke("plugin:updater|download_and_install");
      await core.invoke("plugin:process|restart");
    },
  });

  const u = check.data;
  const checked = check.isSuccess && !check.isFetching;
  let checkText = "";
  if (check.isFetching) checkText = "업데이트 확인 중…";
  else if (checked)
    checkText = u ? `새 버전 ${u.version}이(가) 있습니다.${u.body ? ` ${u.body}` : ""}` : "최신 버전을 사용하고 있습니다.";

  return (
    <div class="stack">
      <p class="lead">{version.isSuccess ? `VELQOR Studio ${version.data}` : version.isError ? null : "버전 확인 중…"}</p>
      <ErrorLine failure={version} />
      <div class="row">
        <Button onClick={ask} busy={check.isFetching}>
          업데이트 확인
        </Button>
        {checked && u ? (
          <Button onClick={() => install.mutate()} busy={install.isPending}>
            다운로드 및 설치
          </Button>
        ) : null}
      </div>
      <StatusLine text={install.isPending ? "업데이트 내려받는 중…" : checkText} />
      {check.isFetching ? null : <ErrorLine failure={check} />}
      <ErrorLine failure={install} />
    </div>
  );
}
