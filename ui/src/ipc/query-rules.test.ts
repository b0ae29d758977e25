// @vitest-environment node
// Walks ui/src: the rules of ipc/query.ts hold by construction only while
// nothing goes around them. Every call of the core is a change declared the
// one way (useChange, runChange) or a reading (readCommand, reading); every
// change names its item; whatever a module keeps of the core's data is an
// accountStore.
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = fileURLToPath(new URL("..", import.meta.url));

/** Module state that is not the core's data, and why. */
const NOT_CORE_DATA: Readonly<Record<string, string>> = {
  "app/Frame.tsx#loaded": "the screens' code, loaded once",
  "components/Toast.tsx#toasts": "the notices on screen",
  "components/Unsaved.tsx#page": "the page's area of unsaved work",
  "components/confirm.ts#shown": "the question on screen",
  "state/auth.ts#auth": "the sign-in state: the account every change is bound to",
  "state/auth.ts#authError": "the sign-in state's reading failure",
  "state/auth.ts#told": "the notices of the sign-in state already shown on screen",
  "state/devmode.ts#devModeForced": "a setting of this machine",
  "state/devmode.ts#devModeChosen": "a setting of this machine",
  "state/nav.ts#shownScreen": "the screen the user looks at",
  "state/nav.ts#openRequest": "an item one screen asks another to show",
  "screens/agent/history.ts#sizes": "sizes measured of records, held weakly",
  "screens/cad/receive.ts#receive": "a selection prepared in this machine's staging: the machine's, published by whoever signs in",
  "screens/cad/receive.ts#shownTransfer": "which receive the dialog shows",
  "components/picture.ts#letGo": "who is told of a reference the core let go",
};

/** Files that call the core outside a change or a reading, and why. */
const CALLS_THE_CORE: Readonly<Record<string, string>> = {
  "state/auth.ts": "reads the sign-in state, which names the account every change is bound to",
};

// The ways a change was made before the one way are gone from ipc/query.ts:
// an import of one is refused by tsc, the build's first step.

/** The raw ways to the core, and hand-made reads of the changes. */
const RAW_CORE = new Set(["invoke", "invokeBytes", "bridge"]);
const CACHE_BY_HAND = new Set(["useMutation", "useMutationState", "useIsMutating", "MutationCache", "MutationObserver", "QueryClient"]);
const BY_HAND_CALLS = new Set(["getMutationCache", "setQueryData", "setQueriesData"]);
// Constructed at module level, these hold nothing.
const STATELESS = new Set(["TextEncoder", "TextDecoder", "RegExp", "Intl.Collator", "Intl.NumberFormat", "Intl.DateTimeFormat"]);
const STORE_CALLS = new Set(["signal", "perOwner", "selection", "useSignal"]);

function sources(dir: string, out: string[] = []): string[] {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) {
      if (relative(SRC, p) !== "test") sources(p, out);
    } else if (/\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) && !e.name.endsWith(".d.ts")) out.push(p);
  }
  return out;
}

/** What one file does against the rules, each as "line: what". */
export function breaches(file: string, text: string): string[] {
  const found: string[] = [];
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const at = (n: ts.Node) => `${sf.getLineAndCharacterOfPosition(n.getStart(sf)).line + 1}`;
  const inIpc = file.startsWith("ipc/");
  const say = (n: ts.Node, what: string) => found.push(`${file}:${at(n)}: ${what}`);

  // The layer's functions this file takes, by their local names.
  const fromLayer = new Map<string, string>();
  for (const st of sf.statements) {
    if (!ts.isImportDeclaration(st) || !st.importClause?.namedBindings) continue;
    const from = (st.moduleSpecifier as ts.StringLiteral).text;
    const ipc = /(^|\/)ipc(\/index|\/bridge)?$/.test(from) || (inIpc && /^\.\/(index|bridge)$/.test(from));
    if (!ts.isNamedImports(st.importClause.namedBindings)) {
      if (ipc && !inIpc) say(st, "the ipc module taken whole: take what is used by name");
      continue;
    }
    const layer = /(^|\/)ipc\/query$/.test(from);
    const tanstack = from.startsWith("@tanstack/");
    for (const el of st.importClause.namedBindings.elements) {
      const name = (el.propertyName ?? el.name).text;
      if (layer) fromLayer.set(el.name.text, name);
      if (ipc && RAW_CORE.has(name) && !inIpc && !CALLS_THE_CORE[file]) say(el, `calls the core with ${name}: declare a change (useChange, runChange) or a reading (readCommand, reading)`);
      if (tanstack && CACHE_BY_HAND.has(name) && !inIpc) say(el, `${name}: changes are read and made through ipc/query.ts`);
    }
  }

  const visit = (n: ts.Node): void => {
    if (ts.isCallExpression(n)) {
      const callee = n.expression;
      const name = ts.isIdentifier(callee) ? (fromLayer.get(callee.text) ?? "") : ts.isPropertyAccessExpression(callee) ? callee.name.text : "";
      if ((name === "useChange" || name === "runChange") && ts.isIdentifier(callee) && !inIpc) {
        const decl = n.arguments[0];
        const named =
          decl !== undefined &&
          ts.isObjectLiteralExpression(decl) &&
          decl.properties.some((p) => (ts.isPropertyAssignment(p) || ts.isShorthandPropertyAssignment(p)) && p.name.getText(sf) === "item");
        if (!named) say(n, `${name} without an item: declare it where it is pressed, naming its item`);
      }
      if ((name === "readCommand" || name === "reading") && ts.isIdentifier(callee) && !inIpc) {
        const p = n.parent;
        if (!(ts.isPropertyAssignment(p) && p.name.getText(sf) === "queryFn")) say(n, `${name} outside a queryFn: a reading is a query`);
      }
      if (BY_HAND_CALLS.has(name) && ts.isPropertyAccessExpression(callee) && !inIpc)
        say(n, `${name}: the cache is written by a change's core.put, its changes read through ipc/query.ts`);
      if (name === "refetch" && ts.isPropertyAccessExpression(callee) && !inIpc)
        say(n, "refetch: a button reads again with invalidate, an action needing the next answer awaits readAnew");
      if (name === "invoke" && ts.isPropertyAccessExpression(callee) && callee.expression.getText(sf).includes("__VELQOR__") && !inIpc)
        say(n, "calls the shell's bridge: declare a change (useChange, runChange) or a reading (readCommand, reading)");
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);

  if (!inIpc)
    for (const st of sf.statements) {
      if (!ts.isVariableStatement(st)) continue;
      const isLet = (st.declarationList.flags & ts.NodeFlags.Let) !== 0;
      for (const d of st.declarationList.declarations) {
        const name = d.name.getText(sf);
        if (NOT_CORE_DATA[`${file}#${name}`]) continue;
        const init = d.initializer;
        let store = "";
        if (isLet && !(init && (ts.isNumericLiteral(init) || init.kind === ts.SyntaxKind.TrueKeyword || init.kind === ts.SyntaxKind.FalseKeyword)))
          store = "a module variable";
        else if (init && ts.isNewExpression(init) && !STATELESS.has(init.expression.getText(sf))) store = `a ${init.expression.getText(sf)}`;
        else if (init && ts.isCallExpression(init) && ts.isIdentifier(init.expression) && STORE_CALLS.has(init.expression.text))
          store = `a ${init.expression.text}`;
        if (store) say(d, `${name} is ${store} kept by the module: keep the core's data in an accountStore`);
      }
    }
  return found;
}

const files = sources(SRC).map((p) => relative(SRC, p).split("\\").join("/"));

describe("the one way to the core", () => {
  it("is the only way any screen calls it, declares a change or keeps its data", () => {
    const all = files.flatMap((f) => breaches(f, readFileSync(join(SRC, f), "utf8")));
    expect(all).toEqual([]);
  });

  it.each([
    {
      name: "a raw call of the core",
      file: "screens/x/a.ts",
      text: `import { invoke } from "../../ipc";\nexport const go = () => invoke("thing_delete");`,
      found: ["screens/x/a.ts:1: calls the core with invoke"],
    },
    {
      name: "the core called around the ipc module",
      file: "screens/x/a.ts",
      text: `import * as ipc from "../../ipc";\nwindow.__VELQOR__!.invoke("thing_delete");`,
      found: ["screens/x/a.ts:1: the ipc module taken whole", "screens/x/a.ts:2: calls the shell's bridge"],
    },
    {
      name: "a reading asked again by hand",
      file: "screens/x/a.tsx",
      text: `const layers = useCoreQuery(q);\nconst press = () => layers.refetch();`,
      found: ["screens/x/a.tsx:2: refetch"],
    },
    {
      name: "a change without an item",
      file: "screens/x/a.tsx",
      text: `import { runChange, useChange } from "../../ipc/query";\nconst c = useChange({ run: (v, core) => core.invoke("x") });\nconst d = runChange(options, 1);`,
      found: ["screens/x/a.tsx:2: useChange without an item", "screens/x/a.tsx:3: runChange without an item"],
    },
    {
      name: "a module map of the core's data",
      file: "screens/x/a.ts",
      text: `const kept = new Map<string, string>();\nlet last: string | null = null;\nconst shown = signal([]);\nconst mine = accountStore(() => new Map());\nlet started = false;`,
      found: ["screens/x/a.ts:1: kept is a Map", "screens/x/a.ts:2: last is a module variable", "screens/x/a.ts:3: shown is a signal"],
    },
    {
      name: "the cache read or written by hand",
      file: "screens/x/a.ts",
      text: `import { useMutationState } from "@tanstack/preact-query";\nqueryClient.setQueryData(k, v);\nqueryClient.getMutationCache().getAll();`,
      found: ["screens/x/a.ts:1: useMutationState", "screens/x/a.ts:2: setQueryData", "screens/x/a.ts:3: getMutationCache"],
    },
    {
      name: "a reading that is no query",
      file: "screens/x/a.ts",
      text: `import { readCommand } from "../../ipc/query";\nconst q = { queryKey: k, queryFn: readCommand("a") };\nconst now = readCommand("b");\nconst reading = (x: number) => x;\nreading(1);`,
      found: ["screens/x/a.ts:3: readCommand outside a queryFn"],
    },
  ])("finds $name", ({ file, text, found }) => {
    const got = breaches(file, text);
    expect(got).toHaveLength(found.length);
    got.forEach((g, i) => expect(g.startsWith(found[i])).toBe(true));
  });

  it("passes a change declared the one way and a reading", () => {
    const text = [
      `import { runChange, useChange, readCommand, reading, accountStore } from "../../ipc/query";`,
      `const kept = accountStore(() => new Map<string, string>());`,
      `const q = { queryKey: k, queryFn: reading((core) => core.invoke("list")) };`,
      `export const del = (id: string) => runChange({ item: ["x", id], run: (_v: void, core) => core.invoke("x_delete", { id }) }, undefined);`,
      `const r = useChange({ item, everyPress: true, run: (v: number, core) => core.invoke("x_move", { v }) });`,
    ].join("\n");
    expect(breaches("screens/x/a.tsx", text)).toEqual([]);
  });
});
