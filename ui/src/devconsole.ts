import { h } from "./dom";
import { Channel, errorText, invoke, listen } from "./ipc";

// Calls any command with JSON arguments and shows every event.
export function developerConsole(): HTMLElement {
  const name = h("input", { type: "text", value: "ping", spellcheck: "false" });
  const args = h("textarea", { rows: "5", spellcheck: "false" }, "{}");
  const channel = h("input", { type: "text", placeholder: "onEvent", spellcheck: "false" });
  const out = h("pre", { class: "output" });
  const events = h("pre", { class: "output events" });
  const log = (target: HTMLElement, line: string) => {
    target.textContent = `${line}\n${target.textContent ?? ""}`.slice(0, 20000);
  };

  void listen("*", (e) => log(events, `${new Date().toLocaleTimeString("ko-KR")} ${e.event} ${JSON.stringify(e.payload)}`)).catch(
    (e) => log(events, errorText(e)),
  );

  const form = h("form", { class: "form", onsubmit: async (ev: Event) => {
    ev.preventDefault();
    let parsed: Record<string, unknown>;
    try {
      parsed = JSON.parse(args.value || "{}");
    } catch (e) {
      log(out, `인수 JSON 오류: ${errorText(e)}`);
      return;
    }
    let ch: Channel | null = null;
    if (channel.value.trim()) {
      ch = new Channel((m) => log(out, `채널 ${channel.value.trim()}: ${JSON.stringify(m)}`));
      parsed[channel.value.trim()] = ch.id;
    }
    const started = performance.now();
    try {
      const result = await invoke(name.value.trim(), parsed);
      log(out, `✔ ${name.value} (${Math.round(performance.now() - started)} ms)\n${JSON.stringify(result, null, 2)}`);
    } catch (e) {
      log(out, `✘ ${name.value}: ${errorText(e)}`);
    }
  } },
    h("label", { class: "field" }, h("span", {}, "명령"), name),
    h("label", { class: "field" }, h("span", {}, "인수 (JSON)"), args),
    h("label", { class: "field" }, h("span", {}, "채널 인수 이름 (선택)"), channel),
    h("button", { type: "submit" }, "호출"));
  return h("section", { class: "panel" }, h("h2", {}, "개발자 콘솔"), form, h("h3", {}, "결과"), out, h("h3", {}, "이벤트"), events);
}
