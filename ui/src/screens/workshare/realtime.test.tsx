import { act, cleanup, render, screen } from "@testing-library/preact";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { useCoreQuery } from "../../ipc/query";
import { installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { GraphView } from "./GraphView";
import { NotificationBell } from "./NotificationBell";
import { ActivityPanel } from "./SharingPanels";
import { projectsQuery } from "./projects";
import { REFETCH_DELAY_MS, RealtimeBadge, useRealtime } from "./realtime";

function Live({ projectId }: { projectId: string | null }) {
  const live = useRealtime(projectId);
  return (
    <div>
      <RealtimeBadge status={live.status.value} />
    </div>
  );
}

describe("live project events", () => {
  let bridge: FakeBridge;
  beforeAll(() => {
    bridge = installBridge();
  });
  afterEach(async () => {
    cleanup();
    // The stops the unmounted screens asked for go before the next test.
    await settled();
    bridge.calls.length = 0;
    vi.useRealTimers();
  });
  // A start or stop is a change: what it sends has gone once the cache is quiet.
  const flush = () => settled();

  it("follows the open project and shows its connection", async () => {
    bridge.handlers.workshare_realtime_start = () => null;
    bridge.handlers.workshare_realtime_stop = () => null;
    const view = render(<Live projectId="p1" />);
    await flush();
    expect(bridge.callsOf("workshare_realtime_start")).toEqual([{ projectId: "p1" }]);
    expect(screen.queryByRole("status")).toBeNull();

    const texts: string[] = [];
    for (const status of ["connecting", "connected", "reconnecting"]) {
      act(() => bridge.emit("workshare:realtime-status", { projectId: "p1", status }));
      act(() => bridge.emit("workshare:realtime-status", { projectId: "p2", status: "stopped" }));
      texts.push(screen.getByRole("status").textContent ?? "");
    }
    expect(texts).toEqual(["연결 중", "연결됨", "재연결 중"]);

    // Another project: the first one is left.
    view.rerender(<Live projectId="p2" />);
    await flush();
    expect(bridge.callsOf("workshare_realtime_stop")).toEqual([{ projectId: "p1" }]);
    expect(bridge.callsOf("workshare_realtime_start")).toEqual([{ projectId: "p1" }, { projectId: "p2" }]);
    view.unmount();
    await flush();
    expect(bridge.callsOf("workshare_realtime_stop")).toEqual([{ projectId: "p1" }, { projectId: "p2" }]);
  });

  it("reads what is shown of a project, and the project list, again once after a burst of its events", async () => {
    bridge.handlers.workshare_realtime_start = () => null;
    bridge.handlers.workshare_realtime_stop = () => null;
    bridge.handlers.workshare_activities = () => [];
    bridge.handlers.workshare_projects = () => [];
    function List() {
      useCoreQuery(projectsQuery);
      return null;
    }
    render(
      <>
        <Live projectId="p1" />
        <ActivityPanel projectId="p1" />
        <List />
      </>,
    );
    await screen.findByText("아직 활동이 없습니다.");
    await settled();
    vi.useFakeTimers();
    for (const projectId of ["p1", "p2", "p1"]) act(() => bridge.emit("workshare:event", { projectId, event: {} }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(REFETCH_DELAY_MS - 1)));
    expect(bridge.callsOf("workshare_activities")).toHaveLength(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    vi.useRealTimers();
    await settled();
    expect(bridge.callsOf("workshare_activities")).toHaveLength(2);
    expect(bridge.callsOf("workshare_projects").length).toBeGreaterThan(1);
  });

  it("brings a notification the project's events tell of to the bell", async () => {
    bridge.handlers.workshare_realtime_start = () => null;
    bridge.handlers.workshare_realtime_stop = () => null;
    let notices: unknown[] = [];
    bridge.handlers.workshare_notifications = () => ({ items: notices });
    render(
      <>
        <Live projectId="p1" />
        <NotificationBell />
      </>,
    );
    await screen.findByRole("button", { name: "알림" });
    await settled();
    // A member comments: the server tells the project, and notifies the user.
    notices = [{ id: "n1", message: "코멘트가 달렸습니다.", read: false }];
    act(() => bridge.emit("workshare:event", { projectId: "p1", event: { type: "comment" } }));
    expect(await screen.findByRole("button", { name: "알림 (읽지 않음 1개)" })).toBeTruthy();
  });

  it("stops on sign-out and follows again after a sign-in", async () => {
    bridge.handlers.workshare_realtime_start = () => null;
    bridge.handlers.workshare_realtime_stop = () => null;
    render(<Live projectId="p1" />);
    await flush();
    act(() => bridge.emit("auth:state-changed", { loggedIn: false }));
    act(() => bridge.emit("workshare:realtime-status", { projectId: "p1", status: "stopped" }));
    await flush();
    expect(bridge.callsOf("workshare_realtime_stop")).toEqual([{ projectId: "p1" }]);
    expect(screen.getByRole("status").textContent).toBe("중지됨");
    act(() => bridge.emit("auth:state-changed", { loggedIn: true }));
    act(() => bridge.emit("auth:state-changed", { loggedIn: true }));
    await flush();
    expect(bridge.callsOf("workshare_realtime_start")).toHaveLength(2);
  });

  it("keeps following a project while another screen still shows it", async () => {
    bridge.handlers.workshare_realtime_start = () => null;
    bridge.handlers.workshare_realtime_stop = () => null;
    const first = render(<Live projectId="p1" />);
    const second = render(<Live projectId="p1" />);
    await flush();
    expect(bridge.callsOf("workshare_realtime_start")).toHaveLength(1);
    first.unmount();
    await flush();
    expect(bridge.callsOf("workshare_realtime_stop")).toEqual([]);
    second.unmount();
    await flush();
    expect(bridge.callsOf("workshare_realtime_stop")).toEqual([{ projectId: "p1" }]);
  });

  it("works without the commands, and nothing is followed without a project", async () => {
    delete bridge.handlers.workshare_realtime_start;
    delete bridge.handlers.workshare_realtime_stop;
    const view = render(<Live projectId="p1" />);
    await flush();
    view.rerender(<Live projectId={null} />);
    await flush();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["workshare_realtime_start", "workshare_realtime_stop"]);
  });

  it("reads the shown graph again after its project's events, keeping it on screen meanwhile", async () => {
    bridge.handlers.workshare_realtime_start = () => null;
    bridge.handlers.workshare_realtime_stop = () => null;
    bridge.handlers.workshare_graph = () => ({ models: [] });
    render(
      <>
        <Live projectId="p1" />
        <GraphView projectId="p1" />
      </>,
    );
    await screen.findByText("아직 버전이 없습니다.");
    await settled();
    expect(bridge.callsOf("workshare_graph")).toHaveLength(1);
    vi.useFakeTimers();
    act(() => bridge.emit("workshare:event", { projectId: "p1", event: {} }));
    await act(async () => void (await vi.advanceTimersByTimeAsync(REFETCH_DELAY_MS)));
    vi.useRealTimers();
    expect(screen.getByText("아직 버전이 없습니다.")).toBeTruthy();
    await settled();
    expect(bridge.callsOf("workshare_graph")).toHaveLength(2);
  });
});
