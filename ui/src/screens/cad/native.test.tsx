import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { auth } from "../../state/auth";
import { deferred, installBridge, setCadStatus, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { NativeExportPanel } from "./NativeExportPanel";
import { readExports, withExport, withoutDeleted, type NativeExport } from "./nativeExports";

const DIR = "/home/kim/.config/@velqor/studio/native-export";
let bridge: FakeBridge;
let present: Set<string>;

beforeAll(() => {
  bridge = installBridge();
});
const AUTOCAD = { autocad: { connected: true, listening: true, port: 38290, connection: { clientId: "c1", documentName: "판교_평면.dwg" } } };

beforeEach(async () => {
  localStorage.clear();
  present = new Set();
  await setCadStatus(bridge, AUTOCAD);
  bridge.handlers.software_native_export_path = (a) => {
    const stem = typeof a.name === "string" ? a.name : "layers";
    const ext = a.platform === "rhino" ? "native.3dm" : "dwg";
    const fileName = `${stem}.${ext}`;
    const manifestFileName = `${fileName.slice(0, fileName.lastIndexOf("."))}.velqor.json`;
    return { path: `${DIR}/${fileName}`, manifestPath: `${DIR}/${manifestFileName}`, dir: DIR, fileName, manifestFileName };
  };
  bridge.handlers.software_save_native_manifest = (a) => {
    if (!present.has(String(a.fileName))) throw "내보낸 파일을 찾을 수 없습니다";
    return { path: `${DIR}/x.velqor.json`, fileName: "x.velqor.json" };
  };
  bridge.handlers.software_open_native_file = () => null;
  bridge.handlers.software_download_native_file = () => ({ savedPath: "/home/kim/사본.dwg", bytes: 3 });
  bridge.handlers.software_import_native_file = () => ({ success: true, importedCount: 3 });
  bridge.handlers.software_delete_native_exports = (a) => {
    const names = a.fileNames as string[];
    return {
      requested: names.length,
      deleted: names.filter((n) => present.has(n)).map((n) => ({ fileName: n, manifestFileName: "", nativeDeleted: true, manifestDeleted: true })),
      missing: names.filter((n) => !present.has(n)),
    };
  };
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

const panel = () => screen.getByRole("region", { name: "네이티브 내보내기" });
const press = (name: string | RegExp, within_: HTMLElement = panel()) => fireEvent.click(within(within_).getByRole("button", { name }));
/** Presses once the action before has ended and the button is on again. */
async function pressOn(name: string | RegExp, within_: HTMLElement = panel()) {
  const button = within(within_).getByRole("button", { name }) as HTMLButtonElement;
  await waitFor(() => expect(button.disabled).toBe(false));
  fireEvent.click(button);
}

async function exportOne(name: string) {
  fireEvent.input(within(panel()).getByLabelText("파일 이름 (선택)"), { target: { value: name } });
  await pressOn("경로 받기");
  await screen.findByText(`${DIR}/${name}.dwg`);
  present.add(`${name}.dwg`);
  await pressOn("매니페스트 저장");
  await screen.findByText(`${name}.dwg의 매니페스트를 저장했습니다`);
}

describe("native export list", () => {
  it("keeps well-formed entries, the newest first, and drops what the core deleted or found missing", () => {
    expect(readExports("not json")).toEqual([]);
    expect(readExports('[{"fileName":"a.dwg","platform":"autocad"},{"x":1},"b"]')).toEqual([
      { fileName: "a.dwg", path: "", platform: "autocad", documentName: "", exportedAt: "" },
    ]);
    const e = (fileName: string): NativeExport => ({ fileName, path: "", platform: "autocad", documentName: "", exportedAt: "" });
    const list = withExport(withExport([e("a.dwg"), e("b.dwg")], e("c.dwg")), e("a.dwg"));
    expect(list.map((x) => x.fileName)).toEqual(["a.dwg", "c.dwg", "b.dwg"]);
    expect(
      withoutDeleted(list, { requested: 2, deleted: [{ fileName: "a.dwg", manifestFileName: "", nativeDeleted: true, manifestDeleted: false }], missing: ["b.dwg"] }).map((x) => x.fileName),
    ).toEqual(["c.dwg"]);
  });
});

describe("the native export panel", () => {
  it("hands out a path, shows the command's text until the file is there, then saves the manifest and lists the export", async () => {
    render(<NativeExportPanel />);
    expect(within(panel()).getByText("아직 내보낸 파일이 없습니다.")).toBeTruthy();
    fireEvent.change(within(panel()).getByLabelText("프로그램"), { target: { value: "rhino" } });
    press("경로 받기");
    await screen.findByText(`${DIR}/layers.native.3dm`);
    expect(within(panel()).getByText("layers.native.velqor.json")).toBeTruthy();
    expect(bridge.callsOf("software_native_export_path")).toEqual([{ platform: "rhino" }]);

    await pressOn("매니페스트 저장");
    expect((await within(panel()).findByRole("alert")).textContent).toBe("내보낸 파일을 찾을 수 없습니다");

    present.add("layers.native.3dm");
    await pressOn("매니페스트 저장");
    await screen.findByText("layers.native.3dm의 매니페스트를 저장했습니다");
    const [args] = bridge.callsOf("software_save_native_manifest").slice(-1);
    expect(args.fileName).toBe("layers.native.3dm");
    expect(Object.keys(args.manifest as object)).toEqual(["platform", "documentName", "exportedAt"]);
    expect(args.manifest).toMatchObject({ platform: "rhino", documentName: "" });
    expect(readExports(localStorage.getItem("velqor.nativeExports")).map((e) => e.fileName)).toEqual(["layers.native.3dm"]);
  });

  it("opens, saves a copy, imports into CAD and deletes several at once", async () => {
    render(<NativeExportPanel />);
    await exportOne("코어");
    await exportOne("계단");
    expect(bridge.callsOf("software_save_native_manifest")[0].manifest).toMatchObject({ platform: "autocad", documentName: "판교_평면.dwg" });

    const item = (name: string) => screen.getByText(name).closest("li") as HTMLElement;
    await pressOn("열기", item("코어.dwg"));
    await waitFor(() => expect(bridge.callsOf("software_open_native_file")).toEqual([{ path: `${DIR}/코어.dwg` }]));
    // One action at a time: the next once this one ended.
    await waitFor(() => expect((within(item("코어.dwg")).getByRole("button", { name: "다른 이름으로 저장" }) as HTMLButtonElement).disabled).toBe(false));
    press("다른 이름으로 저장", item("코어.dwg"));
    await screen.findByText("/home/kim/사본.dwg에 저장했습니다");
    expect(bridge.callsOf("software_download_native_file")).toEqual([{ fileName: "코어.dwg" }]);

    press("CAD로 가져오기", item("계단.dwg"));
    const form = screen.getByLabelText("계단.dwg CAD로 가져오기");
    fireEvent.input(within(form).getByLabelText("레이어 (선택)"), { target: { value: "A-WALL" } });
    press("가져오기", form);
    await screen.findByText("계단.dwg을(를) AutoCAD로 가져왔습니다");
    expect(bridge.callsOf("software_import_native_file")).toEqual([{ fileName: "계단.dwg", targetPlatform: "autocad", targetLayer: "A-WALL" }]);

    present.delete("계단.dwg");
    fireEvent.click(within(item("코어.dwg")).getByRole("checkbox"));
    fireEvent.click(within(item("계단.dwg")).getByRole("checkbox"));
    await pressOn("고른 파일 2개 삭제");
    await screen.findByText("삭제했습니다: 코어.dwg · 이미 없던 파일: 계단.dwg");
    expect(bridge.callsOf("software_delete_native_exports")).toEqual([{ fileNames: ["코어.dwg", "계단.dwg"] }]);
    expect(within(panel()).getByText("아직 내보낸 파일이 없습니다.")).toBeTruthy();
  });
});

describe("the native export panel while work is under way", () => {
  const item = (name: string) => screen.getByText(name).closest("li") as HTMLElement;

  it("keeps a path with the program it was asked for when the program is changed meanwhile", async () => {
    const answer = deferred<unknown>();
    const real = bridge.handlers.software_native_export_path;
    bridge.handlers.software_native_export_path = (a) => answer.promise.then(() => real(a));
    await setCadStatus(bridge, {
      ...AUTOCAD,
      rhino: { connected: true, listening: true, port: 38300, connection: { clientId: "r1", documentName: "파사드.3dm" } },
    });
    render(<NativeExportPanel />);
    press("경로 받기");
    fireEvent.change(within(panel()).getByLabelText("프로그램"), { target: { value: "rhino" } });
    answer.resolve(null);
    await screen.findByText(`${DIR}/layers.dwg`);
    present.add("layers.dwg");
    await pressOn("매니페스트 저장");
    await screen.findByText("layers.dwg의 매니페스트를 저장했습니다");
    expect(bridge.callsOf("software_save_native_manifest")[0].manifest).toMatchObject({ platform: "autocad", documentName: "판교_평면.dwg" });
    expect(within(item("layers.dwg")).getByText(/AutoCAD/)).toBeTruthy();
  });

  it.each([
    { button: "열기", command: "software_open_native_file" },
    { button: "다른 이름으로 저장", command: "software_download_native_file" },
  ])("runs $button once on a double click, and nothing else until it ends", async ({ button, command }) => {
    render(<NativeExportPanel />);
    await exportOne("코어");
    const answer = deferred<unknown>();
    bridge.handlers[command] = () => answer.promise;
    await pressOn(button, item("코어.dwg"));
    press(button, item("코어.dwg"));
    fireEvent.click(within(item("코어.dwg")).getByRole("checkbox"));
    press("삭제");
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    expect(bridge.callsOf("software_delete_native_exports")).toEqual([]);
    answer.resolve(null);
    await waitFor(() => expect((within(panel()).getByRole("button", { name: "삭제" }) as HTMLButtonElement).disabled).toBe(false));
    press("삭제");
    await screen.findByText("삭제했습니다: 코어.dwg");
  });

  it("reports an import where it was started, leaves another file's form as typed, and never runs it twice", async () => {
    render(
      <>
        <NativeExportPanel />
        <ConfirmHost />
      </>,
    );
    await exportOne("코어");
    await exportOne("계단");
    const answer = deferred<unknown>();
    bridge.handlers.software_import_native_file = () => answer.promise;
    press("CAD로 가져오기", item("코어.dwg"));
    press("가져오기", screen.getByLabelText("코어.dwg CAD로 가져오기"));
    // Closed and opened again while it runs: still running, not offered again.
    press("CAD로 가져오기", item("코어.dwg"));
    press("CAD로 가져오기", item("코어.dwg"));
    const again = screen.getByLabelText("코어.dwg CAD로 가져오기");
    expect((within(again).getByRole("button", { name: "가져오기" }) as HTMLButtonElement).disabled).toBe(true);
    press("CAD로 가져오기", item("계단.dwg"));
    const other = screen.getByLabelText("계단.dwg CAD로 가져오기");
    fireEvent.input(within(other).getByLabelText("레이어 (선택)"), { target: { value: "A-STAIR" } });

    answer.resolve({ success: true, importedCount: 3 });
    await screen.findByText("코어.dwg을(를) AutoCAD로 가져왔습니다");
    expect((within(screen.getByLabelText("계단.dwg CAD로 가져오기")).getByLabelText("레이어 (선택)") as HTMLInputElement).value).toBe("A-STAIR");
    expect(bridge.callsOf("software_import_native_file")).toEqual([{ fileName: "코어.dwg", targetPlatform: "autocad" }]);

    // Another file's form would drop what is typed here: asked first.
    press("CAD로 가져오기", item("코어.dwg"));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((within(screen.getByLabelText("계단.dwg CAD로 가져오기")).getByLabelText("레이어 (선택)") as HTMLInputElement).value).toBe("A-STAIR");
    expect(screen.queryByLabelText("코어.dwg CAD로 가져오기")).toBeNull();
  });

  it("asks before closing a typed import form, and an import's answer leaves a form opened again meanwhile as typed", async () => {
    render(
      <>
        <NativeExportPanel />
        <ConfirmHost />
      </>,
    );
    await exportOne("코어");
    const form = () => screen.getByLabelText("코어.dwg CAD로 가져오기");
    const layer = () => within(form()).getByLabelText("레이어 (선택)") as HTMLInputElement;
    press("CAD로 가져오기", item("코어.dwg"));
    fireEvent.input(layer(), { target: { value: "A-WALL" } });
    press("CAD로 가져오기", item("코어.dwg"));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(layer().value).toBe("A-WALL");

    const answer = deferred<unknown>();
    bridge.handlers.software_import_native_file = () => answer.promise;
    press("가져오기", form());
    press("CAD로 가져오기", item("코어.dwg"));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(screen.queryByLabelText("코어.dwg CAD로 가져오기")).toBeNull());
    press("CAD로 가져오기", item("코어.dwg"));
    fireEvent.input(layer(), { target: { value: "A-DOOR" } });
    answer.resolve({ success: true, importedCount: 3 });
    await screen.findByText("코어.dwg을(를) AutoCAD로 가져왔습니다");
    expect(layer().value).toBe("A-DOOR");
  });

  it("keeps a file chosen while a deletion is under way", async () => {
    render(<NativeExportPanel />);
    await exportOne("코어");
    await exportOne("계단");
    const answer = deferred<void>();
    const real = bridge.handlers.software_delete_native_exports;
    bridge.handlers.software_delete_native_exports = (a) => answer.promise.then(() => real(a));
    fireEvent.click(within(item("코어.dwg")).getByRole("checkbox"));
    await pressOn("삭제");
    fireEvent.click(within(item("계단.dwg")).getByRole("checkbox"));
    answer.resolve();
    await screen.findByText("삭제했습니다: 코어.dwg");
    expect((within(item("계단.dwg")).getByRole("checkbox") as HTMLInputElement).checked).toBe(true);
    expect(within(panel()).getByRole("button", { name: "삭제" })).toBeTruthy();
  });

  it("forgets an import's outcome with its file: exported again under the name, the file starts afresh", async () => {
    render(<NativeExportPanel />);
    await exportOne("코어");
    bridge.handlers.software_import_native_file = () => Promise.reject("AutoCAD 플러그인이 응답하지 않습니다");
    press("CAD로 가져오기", item("코어.dwg"));
    press("가져오기", screen.getByLabelText("코어.dwg CAD로 가져오기"));
    expect((await within(screen.getByLabelText("코어.dwg CAD로 가져오기")).findByRole("alert")).textContent).toBe("AutoCAD 플러그인이 응답하지 않습니다");
    fireEvent.click(within(item("코어.dwg")).getByRole("checkbox"));
    press("삭제");
    await screen.findByText("삭제했습니다: 코어.dwg");
    present.delete("코어.dwg");
    await exportOne("코어");
    // The deleted file's form went with it.
    expect(screen.queryByLabelText("코어.dwg CAD로 가져오기")).toBeNull();
    press("CAD로 가져오기", item("코어.dwg"));
    expect(within(screen.getByLabelText("코어.dwg CAD로 가져오기")).queryByRole("alert")).toBeNull();
  });

  it("keeps an import going through a sign-out: still running, and not offered a second time", async () => {
    const person = (id: string | null) => ({ loggedIn: id !== null, id, email: null, name: null, role: null, avatarUrl: null });
    auth.value = person("kim");
    render(<NativeExportPanel />);
    await exportOne("코어");
    const answer = deferred<unknown>();
    bridge.handlers.software_import_native_file = () => answer.promise;
    press("CAD로 가져오기", item("코어.dwg"));
    const importButton = () => within(screen.getByLabelText("코어.dwg CAD로 가져오기")).getByRole("button", { name: "가져오기" }) as HTMLButtonElement;
    fireEvent.click(importButton());
    await waitFor(() => expect(importButton().disabled).toBe(true));
    // The cache forgets the account's work; the CAD program goes on importing.
    await act(async () => {
      auth.value = person(null);
      // What the sign-out changes is drawn.
      for (let turn = 0; turn < 3; turn++) await new Promise((r) => setTimeout(r, 0));
    });
    expect(importButton().disabled).toBe(true);
    fireEvent.click(importButton());
    answer.resolve({ success: true, importedCount: 3 });
    await screen.findByText("코어.dwg을(를) AutoCAD로 가져왔습니다");
    await settled();
    expect(bridge.callsOf("software_import_native_file")).toHaveLength(1);
    auth.value = undefined;
  });
});
