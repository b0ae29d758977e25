// The canvas commands of the agent screen as the core answers them, over
// layers the test sets: the core's reading of the drawing (layers, or
// buckets on a program that groups by category) with its bounds, and card
// changes. Card
// changes are applied plainly (the core's own rules are tested in the core);
// a run's classification answers the groups the test names.
import type { Card } from "../screens/agent/canvas";
import type { FakeBridge } from "./fake-bridge";

export interface FakeLayer {
  name: string;
  visible?: boolean;
  frozen?: boolean;
  objectCount?: number;
}

export interface FakeCanvas {
  /** What the connected program reports, per drawing key (the active one answers). */
  layers: Map<string, FakeLayer[]>;
  buckets: Map<string, { kind: string; id: string; name: string; visible?: boolean; objectCount?: number }[]>;
  /** The drawing key the program has active. */
  active: () => string | null;
  /** The program's refusal, when set. */
  refusal: string | null;
  limits: { layers: number; selected: number; cards: number };
  /** The groups a run's classification makes (name and layers). */
  classified: { name: string; layers: string[] }[];
}

const control = /[\u0000-\u001f\u007f-\u009f]/;

export function installCanvas(bridge: FakeBridge, active: () => string | null): FakeCanvas {
  let n = 0;
  const fake: FakeCanvas = {
    layers: new Map(),
    buckets: new Map(),
    active,
    refusal: null,
    limits: { layers: 4096, selected: 1024, cards: 512 },
    classified: [],
  };
  const usable = (name: string) => !(!name.trim() || control.test(name) || [...name].length > 512);
  bridge.handlers.agent_canvas_read = (a) => {
    if (fake.refusal) throw fake.refusal;
    const key = fake.active() ?? "";
    const buckets = a.platform === "revit" || a.platform === "sketchup";
    return {
      kind: buckets ? "buckets" : "layers",
      layers: buckets
        ? []
        : (fake.layers.get(key) ?? []).map((l) => ({
            name: l.name,
            visible: l.visible ?? null,
            frozen: l.frozen ?? false,
            objectCount: l.objectCount ?? null,
            usable: usable(l.name),
          })),
      buckets: buckets
        ? (fake.buckets.get(key) ?? []).map((b) => ({ ...b, visible: b.visible ?? null, objectCount: b.objectCount ?? null, usable: usable(b.name) }))
        : [],
      limits: fake.limits,
    };
  };
  bridge.handlers.agent_canvas_change = (a) => {
    const cards = a.cards as Card[];
    const c = a.change as Record<string, unknown>;
    const id = () => `card-${++n}`;
    const pick = (ids: string[]) => cards.filter((x) => ids.some((i) => i.toLowerCase() === x.id.toLowerCase()));
    const merged = (from: Card[], name: string) => {
      const first = cards.indexOf(from[0]);
      const card: Card = { id: id(), name, layers: [...new Set(from.flatMap((x) => x.layers))], buckets: from.flatMap((x) => x.buckets) };
      return cards.flatMap((x, i) => (i === first ? [card] : from.includes(x) ? [] : [x]));
    };
    switch (c.op) {
      case "make":
        if (!(c.name as string).trim()) throw "카드 이름은 255자 이하로, 줄바꿈이나 제어 문자 없이 입력해 주세요.";
        return { cards: [...cards, { id: id(), name: c.name, layers: c.layers, buckets: c.buckets }], said: `카드 만듦: ${c.name}` };
      case "rename":
        return { cards: cards.map((x) => (x.id === c.id ? { ...x, name: c.name as string } : x)), said: `카드 이름 바꿈: ${c.name}` };
      case "merge":
        return { cards: merged(pick(c.ids as string[]), c.name as string), said: `카드 ${(c.ids as string[]).length}개를 합침: ${c.name}` };
      case "delete":
        return { cards: cards.filter((x) => !(c.ids as string[]).includes(x.id)), said: `카드 ${(c.ids as string[]).length}개를 지움` };
      case "action": {
        const action = c.action as Record<string, unknown>;
        if (action.op === "make_component") {
          const card: Card = { id: id(), name: action.name as string, layers: action.layerNames as string[], buckets: [] };
          return { cards: [...cards, card], said: `카드 만듦: ${card.name}` };
        }
        if (action.op === "merge") {
          const from = pick(action.componentIds as string[]);
          if (from.length < 2) throw "에이전트가 고른 레이어나 카드가 지금 캔버스에 없어 카드를 바꾸지 않았습니다.";
          return { cards: merged(from, action.name as string), said: `카드 ${from.length}개를 합침: ${action.name}` };
        }
        const groups = fake.classified.map((g) => ({ id: id(), name: g.name, layers: g.layers, buckets: [] }));
        return { cards: groups, said: `카드 ${groups.length}개로 분류함` };
      }
    }
    throw `change.op: unknown variant`;
  };
  return fake;
}
