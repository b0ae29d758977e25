import { useState } from "preact/hooks";
import { Button } from "../components/Button";
import { errorText } from "../ipc";
import { auth, reconnect } from "../state/auth";

/**
 * Above every screen while the studio is the last account of this machine
 * without the back end: what still works, what waits for the network, and a
 * way to try now (the core also tries by itself).
 */
export function OfflineNotice() {
  const [trying, setTrying] = useState(false);
  const [failed, setFailed] = useState("");
  if (!auth.value?.offline) return null;
  const tryNow = async () => {
    setTrying(true);
    setFailed("");
    try {
      const s = await reconnect();
      if (s.offline) setFailed("아직 연결할 수 없습니다. 잠시 뒤 자동으로 다시 시도합니다.");
    } catch (e) {
      setFailed(errorText(e));
    } finally {
      setTrying(false);
    }
  };
  return (
    <div class="offline-notice" role="status" aria-label="연결 상태">
      <div class="offline-notice-text">
        <p>
          <strong>오프라인 상태입니다.</strong> 이 컴퓨터에 저장된 작업은 그대로 쓸 수 있고, 서버가 필요한 작업은 네트워크에
          다시 연결되면 할 수 있습니다.
        </p>
        {failed && <p class="offline-notice-failed">{failed}</p>}
      </div>
      <Button variant="secondary" small busy={trying} onClick={tryNow}>
        {trying ? "연결하는 중…" : "다시 연결"}
      </Button>
    </div>
  );
}
