// A stand-in for IntersectionObserver in component tests: elements come into
// view only when the test says so.
export class Watcher {
  static all: Watcher[] = [];
  targets: Element[] = [];
  constructor(private readonly cb: (e: { isIntersecting: boolean; target: Element }[]) => void) {
    Watcher.all.push(this);
  }
  observe(el: Element) {
    this.targets.push(el);
  }
  disconnect() {
    this.targets = [];
  }
  /** Brings every watched element that `match` picks into view. */
  static show(match: (el: Element) => boolean) {
    for (const w of [...Watcher.all]) {
      const hit = w.targets.filter(match);
      if (hit.length) w.cb(hit.map((target) => ({ isIntersecting: true, target })));
    }
  }
  /** Puts the watcher in place of the page's observer, with no element watched. */
  static install() {
    Watcher.all = [];
    (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = Watcher;
  }
}
