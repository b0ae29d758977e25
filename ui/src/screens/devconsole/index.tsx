// Calls any command with raw JSON arguments and shows every event. Only
// offered in developer mode: it passes by every confirmation of the agent.
import { useSignal } from "@preact/signals";
import { Button, TextField, rules, useForm } from "../../components";
import { Channel, errorText, useEvent } from "../../ipc";
import { runChange } from "../../ipc/query";

const LIMIT = 20000;

export default function DeveloperConsole() {
  const out = useSignal("");
  const events = useSignal("");
  const form = useForm({
    name: { initial: "ping", rules: [rules.required("명령 이름을 입력해 주세요.")] },
    args: { initial: "{}", rules: [rules.json("인수가 JSON 형식이 아닙니다.")] },
    channel: {},
  });
  const log = (target: typeof out, line: string) => {
    target.value = `${line}\n${target.value}`.slice(0, LIMIT);
  };

  useEvent("*", (payload, e) =>
    log(events, `${new Date().toLocaleTimeString("ko-KR")} ${e.event} ${JSON.stringify(payload)}`),
  );

  const onSubmit = async (e: Event) => {
    e.preventDefault();
    if (!form.validate()) return;
    const v = form.values();
    const name = v.name.trim();
    const parsed = JSON.parse(v.args || "{}") as Record<string, unknown>;
    const channelName = v.channel.trim();
    let ch: Channel | null = null;
    if (channelName) {
      ch = new Channel((m) => log(out, `채널 ${channelName}: ${JSON.stringify(m)}`));
      parsed[channelName] = ch.id;
    }
    const started = performance.now();
    try {
      // Every press calls, whatever it calls; what came of it is logged here.
      const result = await runChange({ item: ["console", "call"], everyPress: true, keepRefusal: false, run: (_: void, core) => core.invoke(name, parsed) }, undefined);
      log(out, `✔ ${name} (${Math.round(performance.now() - started)} ms)\n${JSON.stringify(result, null, 2)}`);
    } catch (err) {
      log(out, `✘ ${name}: ${errorText(err)}`);
    }
  };

  return (
    <div class="stack">
      <form class="form" onSubmit={onSubmit} noValidate>
        <TextField label="명령" monospace {...form.bind("name")} />
        <TextField label="인수 (JSON)" multiline rows={5} monospace {...form.bind("args")} />
        <TextField label="채널 인수 이름 (선택)" placeholder="onEvent" monospace {...form.bind("channel")} />
        <div class="row">
          <Button type="submit">호출</Button>
        </div>
      </form>
      <h2>결과</h2>
      <pre class="output" aria-live="polite">
        {out.value}
      </pre>
      <h2>이벤트</h2>
      <pre class="output events">{events.value}</pre>
    </div>
  );
}
