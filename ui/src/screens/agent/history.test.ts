import { describe, expect, it } from "vitest";
import { fitHistory, runBytes, summarise, type RunRecord } from "./history";

const run = (task: string, reply: string, status: RunRecord["status"] = "done"): RunRecord => ({
  task,
  text: `요청 ${task}`,
  platform: "autocad",
  at: "2026-01-01T09:00:00.000Z",
  status,
  steps: [{ task, seq: 1, stage: "plan", status: "succeeded", tool: null, data: { message: reply.slice(0, 50) }, creditsCharged: null }],
  reply,
  summary: "",
  error: "",
  notice: null,
  rated: null,
});

describe("history within the draft's size", () => {
  const big = (t: string) => run(t, "가".repeat(3000)); // about 9 KB
  const whole = runBytes(big("a"));
  const short = runBytes(summarise(big("a")));
  const cases: { name: string; runs: RunRecord[]; budget: number; kept: string[]; summed: string[]; dropped: number }[] = [
    { name: "a history that fits", runs: [big("a"), big("b")], budget: 2 * whole + 10, kept: ["a", "b"], summed: [], dropped: 0 },
    { name: "the oldest summed up", runs: [big("a"), big("b"), big("c")], budget: 2 * whole + short + 10, kept: ["a", "b", "c"], summed: ["a"], dropped: 0 },
    // Once one run is summed up, every older one is too, even where it would fit whole.
    { name: "older than a summed-up run", runs: [big("a"), big("b"), big("c")], budget: whole + 2 * short + 10, kept: ["a", "b", "c"], summed: ["a", "b"], dropped: 0 },
    { name: "summaries past the budget are dropped", runs: [big("a"), big("b"), big("c")], budget: whole + short + 10, kept: ["b", "c"], summed: ["b"], dropped: 1 },
    { name: "the run under way stays whole", runs: [big("a"), run("b", "가".repeat(3000), "running")], budget: whole - 100, kept: ["b"], summed: [], dropped: 1 },
  ];
  it.each(cases)("$name", ({ runs, budget, kept, summed, dropped }) => {
    const f = fitHistory(runs, budget);
    expect(f.runs.map((r) => r.task)).toEqual(kept);
    expect(f.runs.filter((r) => r.summarised).map((r) => r.task)).toEqual(summed);
    expect(f.dropped).toBe(dropped);
    if (!summed.length && !dropped) expect(f.runs).toBe(runs);
    else expect(f.runs).not.toBe(runs);
    for (const r of f.runs.filter((x) => x.summarised)) expect(r.steps).toEqual([]);
  });
});
